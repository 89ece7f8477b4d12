/*
 * Tests the image path the clipboard uses: downscale_png takes PNG or JPEG bytes, scales them to a
 * maximum width while keeping the aspect ratio, and returns a new PNG. decode_image refuses broken
 * input and oversized headers, and resize_triangle does the averaging. Each case builds a known
 * image with gradient and encodes it through png_of, so downscaling starts from real encoder
 * output.
 */
#include "clipboard/image.hpp"

#include <turbojpeg.h>

#include <cstring>

#include <gtest/gtest.h>

#include "clipboard/clipboard.hpp"

namespace ks::clip {
namespace {

// Red rises with x from 0 to 255, green with y, and blue stays at 90. The max(1, w - 1) keeps a
// one-pixel-wide image from dividing by zero. For example, with w = 1000 the pixel at x = 999 gets
// 999 * 255 / 999 = 255.
Image gradient(std::uint32_t w, std::uint32_t h, std::uint32_t channels = 3) {
  Image img{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t(y) * w + x) * channels];
      p[0] = std::uint8_t(x * 255 / std::max(1u, w - 1));
      p[1] = std::uint8_t(y * 255 / std::max(1u, h - 1));
      p[2] = 90;
      // With four channels, alpha alternates 40 and 255 by column, so a round trip that dropped or
      // flattened alpha would show.
      if (channels == 4) p[3] = std::uint8_t(x % 2 ? 255 : 40);
    }
  return img;
}

// A failed encode is recorded as a test failure but yields an empty vector, so the caller carries
// on instead of throwing from value().
std::vector<std::uint8_t> png_of(const Image& img) {
  auto png = encode_png(img);
  EXPECT_TRUE(png.has_value());
  return png.value_or(std::vector<std::uint8_t>{});
}

TEST(ClipImage, DownscaleFitsTheWidthAndKeepsTheAspectRatio) {
  // Expected sizes follow height * max / width, rounded down but never below 1. For example,
  // 3000x2000 at 1400 gives 2000 * 1400 / 3000 = 933.3, so 933. For 20000x10, 0.7 is lifted to 1,
  // and a max of 0 still yields 1x1.
  struct Case {
    std::uint32_t w, h, max, want_w, want_h;
  } cases[] = {
      {3000, 2000, 1400, 1400, 933},
      {1000, 500, 1400, 1000, 500},  // narrow enough: re-encoded as it is
      {1400, 700, 1400, 1400, 700},
      {1401, 1, 1400, 1400, 1},
      {20000, 10, 1400, 1400, 1},  // the height never drops to 0
      {2800, 4000, 1400, 1400, 2000},
      {5, 5, 0, 1, 1},
  };
  for (const auto& c : cases) {
    auto out = downscale_png(png_of(gradient(c.w, c.h)), c.max);
    ASSERT_TRUE(out.has_value()) << c.w << "x" << c.h;
    auto back = decode_image(*out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(back->height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(ClipImage, ANarrowImageComesBackAsANewPngWithTheSamePixels) {
  Image img = gradient(300, 200, 4);
  auto out = downscale_png(png_of(img), 1400);
  ASSERT_TRUE(out.has_value());
  auto back = decode_image(*out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->channels, 4u);
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(ClipImage, UndecodableDataGivesNoImage) {
  auto good = png_of(gradient(64, 64));
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> garbage(1000, 0x5a);
  std::vector<std::uint8_t> magic_only = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const auto& bytes : {truncated, garbage, magic_only, std::vector<std::uint8_t>{}})
    EXPECT_FALSE(downscale_png(bytes, 1400).has_value());
}

TEST(ClipImage, AHugeDeclaredSizeIsRefusedBeforeDecoding) {
  // A valid 1 x 1 PNG whose header is rewritten to claim 100000 x 100000.
  auto png = png_of(gradient(1, 1));
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  // The width and height sit at bytes 16 and 20, after the 8-byte signature, the 4-byte chunk
  // length and "IHDR".
  put32(16, 100000);
  put32(20, 100000);
  // The header's CRC over "IHDR" and its 13 data bytes.
  std::uint32_t crc = 0xffffffff;
  // This is the bitwise CRC-32 that PNG uses, run over bytes 12 to 28. It is complemented and
  // stored at byte 29 so the chunk stays valid and only the declared size can cause the rejection.
  for (std::size_t i = 12; i < 12 + 17; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  put32(29, ~crc);
  EXPECT_FALSE(decode_image(png).has_value());
}

TEST(ClipImage, AJpegIsTakenAndComesOutAsPng) {
  Image img = gradient(2000, 1000);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows. The 2000x1000 JPEG should come back as 1400x700.
  ASSERT_EQ(tjCompress2(tj, img.pixels.data(), 2000, 0, 1000, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0), 0);
  std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  auto out = downscale_png(bytes, 1400);
  ASSERT_TRUE(out.has_value());
  ASSERT_GE(out->size(), 8u);
  // The PNG signature shows that JPEG input is re-encoded rather than passed through.
  EXPECT_EQ(std::memcmp(out->data(), "\x89PNG", 4), 0);
  auto back = decode_image(*out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 1400u);
  EXPECT_EQ(back->height, 700u);
}

TEST(ClipImage, TriangleResizeAveragesAndKeepsFlatAreasFlat) {
  // A 1-pixel checkerboard of black and white halves to mid grey everywhere
  // a triangle filter reaches across two pixels.
  Image board{64, 64, 3, std::vector<std::uint8_t>(64 * 64 * 3)};
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      for (int c = 0; c < 3; ++c) board.pixels[(y * 64 + x) * 3 + c] = (x + y) % 2 ? 255 : 0;
  Image half = resize_triangle(board, 32, 32);
  ASSERT_EQ(half.pixels.size(), 32u * 32u * 3u);
  // Two pixels at each edge are skipped, so only interior outputs are held to the 127.5 average.
  for (std::uint32_t y = 2; y < 30; ++y)
    for (std::uint32_t x = 2; x < 30; ++x) EXPECT_NEAR(half.pixels[(y * 32 + x) * 3], 127.5, 2.0) << x << "," << y;

  Image flat{97, 31, 4, std::vector<std::uint8_t>(97 * 31 * 4)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 10;
    flat.pixels[i + 2] = 77;
    flat.pixels[i + 3] = 255;
  }
  // The sizes cover shrinking, the same size, enlarging and 1x1. Weights that sum to one keep a
  // flat colour exact in every channel.
  for (auto [w, h] : {std::pair{13u, 5u}, std::pair{97u, 31u}, std::pair{200u, 90u}, std::pair{1u, 1u}}) {
    Image out = resize_triangle(flat, w, h);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 200);
      ASSERT_EQ(out.pixels[i + 1], 10);
      ASSERT_EQ(out.pixels[i + 2], 77);
      ASSERT_EQ(out.pixels[i + 3], 255);
    }
  }
}

TEST(ClipImage, ResizeFollowsAGradient) {
  Image img = gradient(1000, 10);
  Image out = resize_triangle(img, 100, 10);
  // The red channel rises from left to right and stays near the source's value
  // at the same relative position.
  for (std::uint32_t x = 0; x < 100; ++x) {
    // Output pixel x's centre maps to source position (x + 0.5) * 10 - 0.5. The source red there
    // is want * 255 / 999, so x = 0 expects about 1.15.
    double want = (x + 0.5) * 10 - 0.5;
    EXPECT_NEAR(out.pixels[x * 3], want * 255 / 999, 3.0) << x;
    if (x > 0) {
      // Each output is no darker than its left neighbour, so the resize never reverses the ramp.
      EXPECT_GE(out.pixels[x * 3], out.pixels[(x - 1) * 3]);
    }
  }
}

}  // namespace
}  // namespace ks::clip
