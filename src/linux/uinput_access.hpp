#pragma once

#include "linux/uinput_sys.hpp"

namespace ks {

// True when /dev/uinput opens for writing (no creation, no truncation); closed at once.
bool uinput_writable(UinputSys& sys = system_uinput());
// True when /dev/uinput is there, writable or not: the kernel road can be offered only then.
bool uinput_present(UinputSys& sys = system_uinput());

}  // namespace ks
