#pragma once
// The Linux input codes of the phone's mouse buttons.

#include <cstdint>

#include "protocol/buttons.hpp"

namespace ks {

// BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, as uinput and the portal take them.
inline constexpr std::uint16_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;

constexpr std::uint16_t linux_button_code(MouseButton b) {
  switch (b) {
    case MouseButton::L: return kBtnLeft;
    case MouseButton::M: return kBtnMiddle;
    case MouseButton::R: return kBtnRight;
  }
  return kBtnLeft;
}

}  // namespace ks
