#pragma once

namespace ks {

// True when /dev/uinput opens for writing (no creation, no truncation).
bool uinput_writable();

}  // namespace ks
