#pragma once
// Decoding the JPEGs the screen code makes, to look at their pixels.

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace ks::testing {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // red, green, blue per pixel
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (std::size_t(y) * width + x) * 3; }
};

inline DecodedJpeg decode_jpeg(const std::uint8_t* jpeg, std::size_t n) {
  DecodedJpeg out;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg, static_cast<unsigned long>(n), &out.width, &out.height, &sub, &cs), 0);
  out.rgb.resize(std::size_t(out.width) * 3 * out.height);
  EXPECT_EQ(tjDecompress2(tj, jpeg, static_cast<unsigned long>(n), out.rgb.data(), out.width, 0, out.height,
                          TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  return out;
}

}  // namespace ks::testing
