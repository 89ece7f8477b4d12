#pragma once
// Pixel buffers for clipboard images: decoding (PNG or JPEG, told apart by
// their first bytes), a triangle-filter resize and PNG encoding.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ks::clip {

// 8-bit samples, rows top to bottom without padding; 3 (RGB) or 4 (RGBA) channels.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 4;
  std::vector<std::uint8_t> pixels;
};

// Images beyond this many pixels are refused rather than decoded: their
// buffers alone would take gigabytes.
inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;

std::optional<Image> decode_image(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> encode_png(const Image& image);

// Resamples to exactly width x height (both at least 1) with a triangle
// (bilinear) kernel widened by the scale factor when shrinking, so every
// source pixel contributes.
Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace ks::clip
