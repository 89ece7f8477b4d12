#pragma once
// The phone's mouse buttons and button directions ("btn" and "dir").

#include <cstdint>

namespace ks {

enum class MouseButton : std::uint8_t { L = 0, M = 1, R = 2 };
enum class ButtonDirection : std::uint8_t { Down = 0, Up = 1 };

// Linux input codes of the buttons (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE), as uinput and the portal take them.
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
