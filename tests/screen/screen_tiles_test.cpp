/*
 * Checks the screen code that runs without a display. scale_frame turns a captured blue, green,
 * red, unused frame into a red, green, blue frame no wider than a target. find_dirty_tiles
 * compares each 128-pixel tile of successive frames held in a TileGrid, and the keyframe and delta
 * messages carry JPEGs of a whole frame or of listed tiles. Further tests cover frame pacing, the
 * capture sample hash, cursor records and the Wayland refusal; gradient and solid build frames
 * with known pixels, and decode, le16 and le32 read back what the encoders wrote.
 */
#include "screen/tiles.hpp"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "screen/capture_thread.hpp"
#include "screen/cursor.hpp"
#include "screen/x11_capture.hpp"
#include "screen_jpeg.hpp"

namespace ks {
namespace {

// A capture whose pixel (x, y) is blue = x, green = y, red = x + y (mod 256).
CaptureFrame gradient(std::uint32_t w, std::uint32_t h) {
  // Capture frames use four bytes per pixel, with the stride set to exactly one row, w * 4.
  CaptureFrame f{std::vector<std::uint8_t>(std::size_t{w} * 4 * h), w * 4, w, h};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = f.data.data() + (std::size_t{y} * w + x) * 4;
      // The fourth byte is left at 0, and scale_frame's three-byte output drops it.
      p[0] = x & 0xFF, p[1] = y & 0xFF, p[2] = (x + y) & 0xFF, p[3] = 0;
    }
  return f;
}

RgbFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  // RgbFrame has three bytes per pixel and no stride field; every byte is v.
  return RgbFrame{std::vector<std::uint8_t>(std::size_t{w} * 3 * h, v), w, h};
}

std::vector<std::uint8_t> decode(const std::uint8_t* jpeg, std::size_t n, int& w, int& h) {
  auto d = testing::decode_jpeg(jpeg, n);
  w = d.width;
  h = d.height;
  return std::move(d.rgb);
}

// Little-endian readers for the message fields.
std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

TEST(ScreenScale, ConvertsWithoutEnlargingAndKeepsChannelOrder) {
  auto f = gradient(200, 100);
  // 16 bytes of 0xEE padding per row must never reach the output.
  f.stride = 200 * 4 + 16;  // padded rows are skipped
  std::vector<std::uint8_t> padded(std::size_t{f.stride} * 100, 0xEE);
  for (std::uint32_t y = 0; y < 100; ++y)
    std::copy_n(gradient(200, 100).data.data() + y * 800, 800, padded.data() + y * f.stride);
  f.data = padded;
  // A target of 4000 is wider than the 200-pixel frame, which comes out at its own size and is not
  // enlarged.
  auto out = scale_frame(f, 4000);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->width, 200u);
  EXPECT_EQ(out->height, 100u);
  // Source pixel (150, 7) has blue 150, green 7 and red 157, now stored in red, green, blue order.
  const auto* p = out->data.data() + (std::size_t{7} * 200 + 150) * 3;
  EXPECT_EQ(p[0], (150 + 7) & 0xFF);  // red
  EXPECT_EQ(p[1], 7);                 // green
  EXPECT_EQ(p[2], 150);               // blue
}

TEST(ScreenScale, ExactHalvingAveragesTwoByTwoRoundedHalfUp) {
  // 4 x 2 pixels with a stride of 16, so the offsets 0, 4, 16 and 20 below are pixels (0,0),
  // (1,0), (0,1) and (1,1), the first 2 x 2 block.
  CaptureFrame f{std::vector<std::uint8_t>(4 * 4 * 2, 0), 16, 4, 2};
  // Blue of the first 2x2 block: 0, 1, 1, 1 -> (3 + 2) / 4 = 1; red: 10, 11, 12, 13 -> 12.
  const std::uint8_t blues[] = {0, 1, 1, 1}, reds[] = {10, 11, 12, 13};
  const std::size_t at[] = {0, 4, 16, 20};
  for (int i = 0; i < 4; ++i) f.data[at[i]] = blues[i], f.data[at[i] + 2] = reds[i];
  // A target of 2 is exactly half of 4, so this takes the halving path.
  auto out = scale_frame(f, 2);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->width, 2u);
  EXPECT_EQ(out->height, 1u);
  // Output is red first: (10 + 11 + 12 + 13 + 2) / 4 = 12, then green 0, then blue 1.
  EXPECT_EQ(out->data[0], 12);
  EXPECT_EQ(out->data[1], 0);
  EXPECT_EQ(out->data[2], 1);
}

TEST(ScreenScale, SizesOfBothPaths) {
  struct Case {
    std::uint32_t w, h, t, ow, oh;
  } cases[] = {{3840, 2160, 1920, 1920, 1080}, {3840, 2160, 1280, 1280, 720}, {1920, 1080, 1100, 1100, 619},
               {4000, 2, 100, 100, 1}};
  // Heights follow the aspect ratio: 1080 x 1100 / 1920 = 618.75 comes out as 619, and 2 x 100 /
  // 4000 = 0.05 still gives a height of 1.
  for (const auto& c : cases) {
    // 3840 to 1920 is an exact half; 1280 and 1100 are other ratios that go through the resize.
    auto out = scale_frame(gradient(c.w, c.h), c.t);
    ASSERT_TRUE(out.ok()) << c.w;
    EXPECT_EQ(out->width, c.ow);
    EXPECT_EQ(out->height, c.oh);
    EXPECT_EQ(out->data.size(), std::size_t{c.ow} * 3 * c.oh);
  }
}

TEST(ScreenScale, BilinearResizeKeepsAFlatColourFlat) {
  CaptureFrame f{std::vector<std::uint8_t>(300 * 4 * 90), 1200, 300, 90};
  // Blue 30, green 60 and red 90 everywhere; 300 to 100 wide is a third, so the halving path
  // cannot be taken.
  for (std::size_t i = 0; i < f.data.size(); i += 4) f.data[i] = 30, f.data[i + 1] = 60, f.data[i + 2] = 90;
  auto out = scale_frame(f, 100);
  ASSERT_TRUE(out.ok());
  // 90 x 100 / 300 = 30.
  EXPECT_EQ(out->height, 30u);
  for (std::size_t i = 0; i < out->data.size(); i += 3) {
    // A flat colour must come out exact in every channel, with no rounding drift.
    ASSERT_EQ(out->data[i], 90);
    ASSERT_EQ(out->data[i + 1], 60);
    ASSERT_EQ(out->data[i + 2], 30);
  }
}

TEST(ScreenScale, RejectsFramesShorterThanTheirGeometry) {
  auto f = gradient(10, 10);
  // 36 bytes cannot hold a 10-pixel row of 40 bytes.
  f.stride = 36;
  EXPECT_EQ(scale_frame(f, 5).error().message(), "stride shorter than a row");
  f = gradient(10, 10);
  // 399 bytes is one short of 10 x 4 x 10.
  f.data = std::vector<std::uint8_t>(399);
  EXPECT_EQ(scale_frame(f, 5).error().message(), "frame shorter than its geometry");
}

TEST(ScreenTiles, GridOfA1080pFrameAndItsChanges) {
  TileGrid grid;
  auto f = solid(1920, 1080, 40);
  auto first = find_dirty_tiles(grid, f);
  EXPECT_TRUE(first.geometry_changed);
  // 1920 / 128 gives 15 columns and 1080 / 128 = 8.44 gives 9 rows, 135 tiles, all dirty on the
  // first frame.
  EXPECT_EQ(first.tiles.size(), 135u);
  EXPECT_EQ(tile_count(1920, 1080), 135u);
  // Index 15 is the first tile of the second row, so TileRef holds the column first and then the
  // row.
  EXPECT_EQ(first.tiles[15], (TileRef{0, 1}));  // row-major
  // The same frame again matches the stored tiles and marks none dirty.
  auto again = find_dirty_tiles(grid, f);
  EXPECT_FALSE(again.geometry_changed);
  EXPECT_TRUE(again.tiles.empty());
  // One pixel in the last, 56-pixel-high tile row changes one tile.
  f.data[(std::size_t{1079} * 1920 + 1919) * 3] = 41;
  // Pixel (1919, 1079) lies in column 1919 / 128 = 14 and row 1079 / 128 = 8.
  auto one = find_dirty_tiles(grid, f);
  ASSERT_EQ(one.tiles.size(), 1u);
  EXPECT_EQ(one.tiles[0], (TileRef{14, 8}));
}

TEST(ScreenTiles, NarrowLastColumnIsHashedByteByByte) {
  TileGrid grid;
  // A width of 130 gives a 128-pixel column and a 2-pixel one.
  auto f = solid(130, 10, 0);
  EXPECT_EQ(find_dirty_tiles(grid, f).tiles.size(), 2u);
  f.data[(std::size_t{3} * 130 + 129) * 3 + 2] = 1;  // blue of the very last pixel of row 3
  // Only the 2-pixel column holds the change.
  auto d = find_dirty_tiles(grid, f);
  ASSERT_EQ(d.tiles.size(), 1u);
  EXPECT_EQ(d.tiles[0], (TileRef{1, 0}));
  // An empty frame counts as a change of geometry and yields no tiles.
  EXPECT_TRUE(find_dirty_tiles(grid, RgbFrame{}).geometry_changed);
  EXPECT_TRUE(find_dirty_tiles(grid, RgbFrame{}).tiles.empty());
}

TEST(ScreenTiles, KeyframeMessageLayoutAndItsJpeg) {
  auto f = solid(1280, 720, 200);
  auto msg = encode_keyframe_message(f, 70);
  ASSERT_TRUE(msg.ok());
  const std::vector<std::uint8_t> head{0x04, 0x01, 0x00, 0x05, 0xD0, 0x02, 0x80, 0x00, 0x01, 0x00,
                                       0x00, 0x00, 0x00, 0x00};
  ASSERT_GT(msg->size(), 18u);
  EXPECT_EQ(std::vector<std::uint8_t>(msg->begin(), msg->begin() + 14), head);
  // The 32-bit field at offset 14 holds the length of the JPEG that fills the rest of the message
  // after byte 18.
  EXPECT_EQ(le32(*msg, 14), msg->size() - 18);
  int w = 0, h = 0;
  auto rgb = decode(msg->data() + 18, msg->size() - 18, w, h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  // JPEG is lossy, so the centre pixel's red may be 3 off.
  EXPECT_NEAR(rgb[(360 * 1280 + 640) * 3], 200, 3);
}

TEST(ScreenTiles, DeltaMessageHoldsTheListedTilesInOrder) {
  auto f = solid(300, 200, 10);
  // Columns are 128, 128 and 44 wide and rows 128 and 72 high, so the area painted 250 in its
  // first byte, x 256..299 and y 128..199, is exactly tile (2, 1).
  for (std::uint32_t y = 128; y < 200; ++y)
    for (std::uint32_t x = 256; x < 300; ++x) f.data[(std::size_t{y} * 300 + x) * 3] = 250;
  // With no tiles listed, the message is only the 10-byte head that every delta starts with.
  auto empty = encode_delta_message(f, {}, 70);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (std::vector<std::uint8_t>{4, 0, 44, 1, 200, 0, 128, 0, 0, 0}));
  auto msg = encode_delta_message(f, {{1, 0}, {2, 1}}, 70);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(le16(*msg, 8), 2u);
  // Records follow the head: column and row as 16-bit values, the JPEG length as a 32-bit value,
  // then the JPEG itself.
  std::size_t at = 10;
  const std::uint32_t want[2][4] = {{1, 0, 128, 128}, {2, 1, 44, 72}};  // col, row, w, h
  for (const auto& t : want) {
    EXPECT_EQ(le16(*msg, at), t[0]);
    EXPECT_EQ(le16(*msg, at + 2), t[1]);
    const std::uint32_t len = le32(*msg, at + 4);
    int w = 0, h = 0;
    auto rgb = decode(msg->data() + at + 8, len, w, h);
    EXPECT_EQ(std::uint32_t(w), t[2]);
    EXPECT_EQ(std::uint32_t(h), t[3]);
    // Tile (2, 1) decodes near 250 in its first channel, while tile (1, 0) keeps the solid 10.
    EXPECT_NEAR(rgb[0], t[0] == 2 ? 250 : 10, 4);
    at += 8 + len;
  }
  // The records account for every byte of the message.
  EXPECT_EQ(at, msg->size());
}

TEST(ScreenTiles, TileOutsideTheFrameIsAnError) {
  auto f = solid(100, 100, 0);
  // A 100 x 100 frame has a single tile, (0, 0), so (5, 5) lies outside it.
  EXPECT_EQ(encode_delta_message(f, {{5, 5}}, 70).error().message(), "tile buffer did not match its geometry");
}

TEST(ScreenPacing, FrameDueThresholds) {
  const SteadyTime t0{};
  using std::chrono::microseconds;
  // With no last frame, a frame is always due.
  EXPECT_TRUE(frame_due(t0, std::nullopt, 8));
  // The thresholds are pinned one microsecond apart for the rates 8 and 30.
  EXPECT_FALSE(frame_due(t0 + microseconds(106249), t0, 8));
  EXPECT_TRUE(frame_due(t0 + microseconds(106250), t0, 8));
  EXPECT_FALSE(frame_due(t0 + microseconds(28049), t0, 30));
  EXPECT_TRUE(frame_due(t0 + microseconds(28050), t0, 30));
  EXPECT_FALSE(frame_due(t0, t0 + microseconds(5), 0));  // last in the future counts as no time
  // At rate 0, one second after the last frame a frame is due.
  EXPECT_TRUE(frame_due(t0 + std::chrono::seconds(1), t0, 0));
}

TEST(ScreenPacing, SampleHashSeesSampledBytesOnly) {
  std::vector<std::uint8_t> a(4096 * 4, 0);
  // Empty input gives a fixed value rather than failing.
  EXPECT_EQ(sample_hash({}), 0xcbf29ce484222325ull);
  const auto h = sample_hash(a);
  a[1] = 9;  // not a sampled index (step 4)
  EXPECT_EQ(sample_hash(a), h);
  a[4] = 9;
  EXPECT_NE(sample_hash(a), h);
}

TEST(ScreenCursor, RecordsAndThresholds) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t x, y;
    CursorRecord want;
  } cases[] = {
      {1920, 1080, 960, 0, {5, 1, 0x00, 0x80, 0, 0}},  // 32767.5 rounds up to 32768
      {1920, 1080, 0, 1080, {5, 1, 0, 0, 0xFF, 0xFF}},
      {1920, 1080, 1920, 1080, {5, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1920, 1080, 1921, 5, {5, 0, 0, 0, 0, 0}},
      {1920, 1080, -1, 5, {5, 0, 0, 0, 0, 0}},
      {0, 1080, 0, 0, {5, 0, 0, 0, 0, 0}},
  };
  // x equal to the width still maps to the top value 0xFFFF, while one pixel beyond it, a negative
  // x or a zero-width screen gives the record whose second byte is 0 and whose position is zero.
  for (const auto& c : cases) EXPECT_EQ(cursor_record(c.w, c.h, c.x, c.y), c.want) << c.x << "," << c.y;
  // The threshold is pinned for a 1920-pixel screen, for 0 and for a far larger width.
  EXPECT_EQ(cursor_threshold(1920), 34u);
  EXPECT_EQ(cursor_threshold(0), 32u);
  EXPECT_EQ(cursor_threshold(70000), 1u);
}

TEST(ScreenCapture, WaylandRefusesWithoutTouchingTheDisplay) {
  const char* old = std::getenv("WAYLAND_DISPLAY");
  std::string saved = old ? old : "";
  setenv("WAYLAND_DISPLAY", "", 1);
  // DISPLAY names no usable server, so any connection attempt would give an error other than the
  // Wayland one compared below.
  setenv("DISPLAY", ":nonsense", 1);
  EXPECT_FALSE(screen_view_supported());
  auto r = screen_size_for_width(1100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), wayland_screen_error().full());
  EXPECT_TRUE(r.error().message().starts_with("this desktop runs Wayland"));
  // WAYLAND_DISPLAY is put back as it was for the tests that follow.
  if (old) setenv("WAYLAND_DISPLAY", saved.c_str(), 1); else unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace ks
