#pragma once
// Drawing the pointer arrow into a scaled frame-mode picture.

#include <cstdint>

#include "screen/tiles.hpp"

namespace ks {

// (px, py) is the pointer on a capture `capture_width` pixels wide.
void draw_pointer_arrow(RgbFrame& frame, std::uint32_t capture_width, std::int64_t px, std::int64_t py);

}  // namespace ks
