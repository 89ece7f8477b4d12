#pragma once
// The phone's mouse buttons and button directions ("btn" and "dir").

#include <cstdint>

namespace ks {

enum class MouseButton : std::uint8_t { L = 0, M = 1, R = 2 };
enum class ButtonDirection : std::uint8_t { Down = 0, Up = 1 };

}  // namespace ks
