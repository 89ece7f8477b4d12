#pragma once
// JPEG encoding of packed RGB or BGRX pixels, with one compressor per thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "error.hpp"

namespace ks {

struct TjFree {
  void operator()(unsigned char* p) const;
};

// A JPEG in the compressor's own buffer, so that a caller copies it once, to where it goes.
struct JpegBytes {
  std::unique_ptr<unsigned char, TjFree> bytes;
  std::size_t size = 0;
  const std::uint8_t* data() const { return bytes.get(); }
};

// Rows `pitch` bytes apart; `bgrx` for the X server's order, packed RGB otherwise.
Result<JpegBytes> compress_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                std::size_t pitch, bool bgrx, int quality);

Result<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, int quality);

}  // namespace ks
