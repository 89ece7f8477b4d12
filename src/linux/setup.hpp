#pragma once
// The one-time uinput permission step, offered in a window.

namespace ks {

// True when input devices can be created now or the step was carried out.
bool offer_uinput_setup();

}  // namespace ks
