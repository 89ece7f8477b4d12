#pragma once
// Stand-ins for the X11 screen capture until it is built: the screen can be offered where
// the desktop allows reading it, but sizing a watch fails plainly, so a phone is refused.

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "error.hpp"

namespace ks::waiting {

// False under Wayland (WAYLAND_DISPLAY set, even to the empty text).
inline bool screen_view_supported() { return std::getenv("WAYLAND_DISPLAY") == nullptr; }

inline Result<std::pair<std::uint32_t, std::uint32_t>> screen_size_for_width(std::uint32_t) {
  return Error("screen capture is not available in this build yet");
}

}  // namespace ks::waiting
