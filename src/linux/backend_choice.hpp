#pragma once
// Which road injected input takes: uinput, XTest, the RemoteDesktop portal, the
// permission step, and XTest through XWayland as the last resort.

#include <memory>

#include "error.hpp"
#include "input/input_backend.hpp"
#include "linux/uinput_sys.hpp"

namespace ks {

// Blocking: may wait for the portal's dialog and the permission step's.
// Records the description (and, for XWayland, the notice) of the road taken.
Result<std::unique_ptr<InputBackend>> choose_input_backend(UinputSys& uinput = system_uinput());

// Never fails: falls back to counting when no backend can be opened.
std::unique_ptr<InputBackend> open_input_backend(bool dry_run);

}  // namespace ks
