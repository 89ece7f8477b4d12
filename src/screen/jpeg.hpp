#pragma once
// JPEG encoding of packed RGB pixels.

#include <cstdint>
#include <vector>

#include "error.hpp"

namespace ks {

Result<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, int quality);

}  // namespace ks
