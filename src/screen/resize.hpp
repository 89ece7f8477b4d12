#pragma once
// A triangle-filter resize for screen frames and clipboard images: when shrinking, the
// kernel widens with the ratio so every source pixel counts (a one-pixel line survives
// any reduction). Rows run in parallel.

#include <cstddef>
#include <cstdint>

namespace ks {

// The source's bytes per pixel and what comes out: RGB and RGBA keep their channels,
// BGRX (the X server's order) comes out as RGB.
enum class PixelOrder { Rgb, Rgba, Bgrx };

// Bytes per pixel written for a source of this order.
std::size_t resized_channels(PixelOrder order);

// Resamples `sw` x `sh` pixels (rows `src_stride` bytes apart) to `dw` x `dh` packed
// pixels at `dst`, which must hold dw x dh x resized_channels(order) bytes. All four
// sizes must be at least 1.
void resize_triangle(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t src_stride,
                     PixelOrder order, std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh);

}  // namespace ks
