#pragma once
// The desktop's RemoteDesktop portal as an input backend.

#include <memory>

#include "error.hpp"
#include "input/input_backend.hpp"

namespace ks {

Result<std::unique_ptr<InputBackend>> open_portal_session();

}  // namespace ks
