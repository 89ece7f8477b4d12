// Screen capture, tiles and the two stream threads against a real Xvfb.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "screen/capture_thread.hpp"
#include "screen/cursor.hpp"
#include "screen/hub.hpp"
#include "screen/tiles.hpp"
#include "screen/x11_capture.hpp"
#include "../input/input_log_capture.hpp"
#include "screen_jpeg.hpp"
#include "screen_xvfb.hpp"

namespace ks {
namespace {

using testing::eventually;
using testing::RootPainter;
using testing::ScreenXvfb;
using namespace std::chrono_literals;

// 0xRRGGBB colour that SetUp paints over the whole root before each fixture test.
constexpr std::uint32_t kBackground = 0x102030;

// The capture code reads these variables, and clearing WAYLAND_DISPLAY keeps it from giving the
// Wayland refusal.
void use_display(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

// The blue, green, red bytes of capture pixel (x, y) as 0xRRGGBB.
std::uint32_t pixel(const CaptureFrame& f, std::uint32_t x, std::uint32_t y) {
  // Captures keep four bytes per pixel, blue first, and may pad rows, so the row offset uses
  // stride.
  const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Decoded JPEGs are in red, green, blue order, and the tolerance absorbs JPEG loss.
void expect_colour(const std::uint8_t* rgb, std::uint32_t want, int tolerance, const char* where) {
  EXPECT_NEAR(rgb[0], (want >> 16) & 0xFF, tolerance) << where;
  EXPECT_NEAR(rgb[1], (want >> 8) & 0xFF, tolerance) << where;
  EXPECT_NEAR(rgb[2], want & 0xFF, tolerance) << where;
}

std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

std::vector<TileRef> records_of(const std::vector<std::uint8_t>& msg) {
  std::vector<TileRef> out;
  // Walks the delta records after the 10-byte head; each is an 8-byte record head with the JPEG
  // length at its offset 4, followed by the JPEG, and the walk must end at the last byte.
  std::size_t at = 10;
  for (std::uint32_t i = 0; i < le16(msg, 8); ++i) {
    out.push_back({static_cast<std::uint16_t>(le16(msg, at)), static_cast<std::uint16_t>(le16(msg, at + 2))});
    at += 8 + le32(msg, at + 4);
  }
  EXPECT_EQ(at, msg.size());
  return out;
}

Result<CaptureFrame> grab() {
  // A new connection for each capture, so the frame shows the display as it is now.
  auto c = connect_x11_capture();
  if (!c) return std::move(c).error();
  return capture_frame(*c);
}

// One Xvfb for the whole suite; each test paints what it needs first.
class ScreenX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::init_test_logging("info");
    xvfb_ = new ScreenXvfb();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  // Each test starts from a full repaint with the pointer at (5, 5), so paint or pointer moves
  // from earlier tests do not leak into it.
  void SetUp() override {
    use_display(xvfb_->display());
    painter_.emplace(xvfb_->display());
    painter_->fill_all(kBackground);
    painter_->warp(5, 5);
  }

  static ScreenXvfb* xvfb_;
  // optional because a painter needs the display name, which is known only in SetUp.
  std::optional<RootPainter> painter_;
};
ScreenXvfb* ScreenX11::xvfb_ = nullptr;

TEST_F(ScreenX11, CaptureReadsTheRootAsBlueGreenRedUnused) {
  // The box covers x 100..139 and y 50..79, and the edge checks below probe it from both sides.
  painter_->fill(100, 50, 40, 30, 0xFF8000);
  painter_->fill(1919, 1079, 1, 1, 0x0000FF);
  auto f = grab();
  ASSERT_TRUE(f.ok()) << f.error().full();
  EXPECT_EQ(f->width, 1920u);
  EXPECT_EQ(f->height, 1080u);
  EXPECT_EQ(f->stride, 1920u * 4);
  ASSERT_GE(f->data.size(), std::size_t{1920} * 4 * 1080);
  // (120, 60) lies inside the 0xFF8000 box.
  const std::uint8_t* p = f->data.data() + (std::size_t{60} * 1920 + 120) * 4;
  EXPECT_EQ(p[0], 0x00);  // blue
  EXPECT_EQ(p[1], 0x80);  // green
  EXPECT_EQ(p[2], 0xFF);  // red
  EXPECT_EQ(pixel(*f, 0, 0), kBackground);
  EXPECT_EQ(pixel(*f, 100, 50), 0xFF8000u);
  EXPECT_EQ(pixel(*f, 139, 79), 0xFF8000u);
  EXPECT_EQ(pixel(*f, 140, 79), kBackground);
  EXPECT_EQ(pixel(*f, 99, 50), kBackground);
  EXPECT_EQ(pixel(*f, 1919, 1079), 0x0000FFu);
  EXPECT_EQ(pixel(*f, 1918, 1079), kBackground);

  // The capture interface gives the same picture.
  auto source = open_screen_capturer();
  ASSERT_TRUE(source.ok());
  auto again = (*source)->capture();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->width, 1920u);
  // Compares the first 1920 x 4 x 1080 bytes, the picture without any spare bytes after it.
  EXPECT_TRUE(std::equal(again->data.begin(), again->data.begin() + 1920 * 4 * 1080, f->data.begin()));
}

TEST_F(ScreenX11, ScreenSizeForWidthOfA1080pScreen) {
  // On a 1920 x 1080 screen, 1080 x 1100 / 1920 = 618.75 gives 619, and any width over 1920 gives
  // the screen's own size.
  const std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {1100, {1100, 619}}, {480, {480, 270}}, {1919, {1919, 1079}}, {1920, {1920, 1080}}, {4000, {1920, 1080}}};
  for (const auto& [width, want] : cases) {
    auto got = screen_size_for_width(width);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, want) << width;
  }
}

TEST(ScreenX11Sizes, OtherScreensAndDepths) {
  {
    ScreenXvfb big("3840x2160x24");
    use_display(big.display());
    // On 3840 x 2160 the height follows the same ratio, and requests over 3840 are capped at the
    // screen.
    EXPECT_EQ(*screen_size_for_width(1920), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    EXPECT_EQ(*screen_size_for_width(3840), (std::pair<std::uint32_t, std::uint32_t>{3840, 2160}));
    EXPECT_EQ(*screen_size_for_width(5000), (std::pair<std::uint32_t, std::uint32_t>{3840, 2160}));
    // The capture of an exactly halved screen takes the 2 x 2 path, another width the resize.
    auto f = grab();
    ASSERT_TRUE(f.ok());
    auto half = scale_frame(*f, 1920);
    auto third = scale_frame(*f, 1280);
    ASSERT_TRUE(half.ok() && third.ok());
    EXPECT_EQ(std::pair(half->width, half->height), std::pair(1920u, 1080u));
    EXPECT_EQ(std::pair(third->width, third->height), std::pair(1280u, 720u));
  }
  {
    ScreenXvfb flat("8000x4x24");  // 4 x 480 / 8000 rounds to 0
    use_display(flat.display());
    // The height that comes out as 0 is raised to 1.
    EXPECT_EQ(*screen_size_for_width(480), (std::pair<std::uint32_t, std::uint32_t>{480, 1}));
  }
  // Depths 16, 8 and 30 are each refused with a message naming the depth.
  for (const char* depth : {"16", "8", "30"}) {
    ScreenXvfb shallow(std::string("640x480x") + depth);
    use_display(shallow.display());
    auto r = screen_size_for_width(1100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(),
              std::string("the X server runs a depth-") + depth + " root, only 24 and 32 are supported");
  }
}

// Bright one-pixel lines on black: vertical ones in the top half, horizontal ones in the
// bottom half, 37 pixels apart so that no two meet under the widest filter tested.
void paint_lines(RootPainter& painter, std::uint32_t w, std::uint32_t h) {
  // Black background and white lines, so the green channel read later is 255 on a line and 0
  // beside it.
  painter.fill_all(0x000000);
  for (std::uint32_t x = 5; x < w; x += 37) painter.fill(static_cast<int>(x), 0, 1, static_cast<int>(h / 2), 0xFFFFFF);
  for (std::uint32_t y = h / 2 + 5; y < h; y += 37) painter.fill(0, static_cast<int>(y), static_cast<int>(w), 1, 0xFFFFFF);
}

// How many of the painted lines show in `out` (scaled from w x h): for each line, the
// brightest scaled pixel near where it lands must stand out from black by at least a
// fifth of what the filter's ratio leaves of it.
std::pair<int, int> lines_seen(const RgbFrame& out, std::uint32_t w, std::uint32_t h) {
  // ratio is source pixels per scaled pixel, for example 3840 / 480 = 8.
  const double ratio = static_cast<double>(w) / out.width;
  // At ratio 8 a one-pixel line keeps about 255 / 8 of its brightness, and a fifth of that, 6.375,
  // truncates to a need of 6.
  const int need = static_cast<int>(255 / ratio / 5);
  // Green channel of scaled pixel (x, y).
  auto at = [&](std::uint32_t x, std::uint32_t y) { return out.data[(std::size_t{y} * out.width + x) * 3 + 1]; };
  int seen = 0, lines = 0;
  // Vertical lines are read at a quarter of the height, inside the top half where they are drawn.
  const auto mid_top = static_cast<std::uint32_t>(h / 4 / ratio);
  for (std::uint32_t x = 5; x < w; x += 37, ++lines) {
    // The centre of source column x lands at (x + 0.5) / ratio; the loop takes the brightest of
    // that scaled column and its two neighbours, clipped at the frame edge.
    const auto centre = static_cast<std::uint32_t>((x + 0.5) / ratio);
    int best = 0;
    for (std::uint32_t c = centre > 0 ? centre - 1 : 0; c <= std::min(centre + 1, out.width - 1); ++c)
      best = std::max<int>(best, at(c, mid_top));
    seen += best >= need;
  }
  // Horizontal lines are read down the middle column, inside the bottom half where they span the
  // full width.
  const auto mid_column = out.width / 2;
  for (std::uint32_t y = h / 2 + 5; y < h; y += 37, ++lines) {
    const auto centre = static_cast<std::uint32_t>((y + 0.5) / ratio);
    int best = 0;
    for (std::uint32_t r = centre > 0 ? centre - 1 : 0; r <= std::min(centre + 1, out.height - 1); ++r)
      best = std::max<int>(best, at(mid_column, r));
    seen += best >= need;
  }
  return {seen, lines};
}

TEST(ScreenX11Lines, OnePixelLinesSurviveEveryReduction) {
  struct Case {
    const char* geometry;
    std::uint32_t w, h;
    std::vector<std::uint32_t> widths;
  } cases[] = {{"1920x1080x24", 1920, 1080, {1919, 1100, 960, 640, 480}},
               {"3840x2160x24", 3840, 2160, {1920, 1280, 1100, 480}}};
  // Each geometry gets its own Xvfb, and every width is scaled from one capture of it.
  for (const auto& c : cases) {
    ScreenXvfb x(c.geometry);
    use_display(x.display());
    RootPainter painter(x.display());
    paint_lines(painter, c.w, c.h);
    auto f = grab();
    ASSERT_TRUE(f.ok()) << f.error().full();
    for (std::uint32_t width : c.widths) {
      auto out = scale_frame(*f, width);
      ASSERT_TRUE(out.ok());
      const auto [seen, lines] = lines_seen(*out, c.w, c.h);
      EXPECT_EQ(seen, lines) << c.geometry << " scaled to " << width;
    }
  }
}

std::vector<std::uint8_t> bytes_of(const CaptureFrame& f) {
  // Copies stride x height bytes, the part of the frame both capture paths must fill.
  return std::vector<std::uint8_t>(f.data.data(), f.data.data() + std::size_t{f.stride} * f.height);
}

TEST(ScreenX11Shm, SharedMemoryAndGetImageGiveTheSameFrame) {
  ScreenXvfb x("1920x1080x24");
  use_display(x.display());
  RootPainter painter(x.display());
  painter.fill_all(kBackground);
  // 200 boxes of varied position, size and colour give the two paths a busy picture to agree on.
  for (int i = 0; i < 200; ++i) painter.fill((i * 97) % 1900, (i * 61) % 1060, 3 + i % 40, 1 + i % 23, 0x9F3A10u * i & 0xFFFFFF);
  auto c = connect_x11_capture();
  ASSERT_TRUE(c.ok());
  // Xvfb offers MIT-SHM on a local display, so the first capture is expected to use it.
  ASSERT_TRUE(c->use_shm) << "Xvfb offers MIT-SHM on a local display";
  auto shared = capture_frame(*c);
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(c->use_shm && c->shm) << "the shared-memory capture worked";
  const auto through_shm = bytes_of(*shared);
  // A second capture reuses the segment of this size.
  const ShmSegment* segment = c->shm.get();
  ASSERT_TRUE(capture_frame(*c).ok());
  EXPECT_EQ(c->shm.get(), segment);
  // With use_shm off, the same connection captures through GetImage.
  c->use_shm = false;
  auto plain = capture_frame(*c);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::pair(plain->width, plain->height), std::pair(shared->width, shared->height));
  // The two paths must give identical bytes, not merely close ones.
  EXPECT_TRUE(bytes_of(*plain) == through_shm) << "GetImage and MIT-SHM disagree";
  EXPECT_EQ(pixel(*plain, 1919, 1079), pixel(*shared, 1919, 1079));
}

TEST(ScreenX11Shm, WithoutTheExtensionGetImageTakesOver) {
  // Xvfb is started with MIT-SHM turned off.
  ScreenXvfb x("640x480x24", {"-extension", "MIT-SHM"});
  use_display(x.display());
  RootPainter painter(x.display());
  painter.fill_all(kBackground);
  painter.fill(10, 20, 30, 40, 0xE01040);
  auto c = connect_x11_capture();
  ASSERT_TRUE(c.ok());
  // Without the extension the connection has shared memory off from the start, and capturing makes
  // no segment.
  EXPECT_FALSE(c->use_shm);
  auto f = capture_frame(*c);
  ASSERT_TRUE(f.ok()) << f.error().full();
  EXPECT_EQ(c->shm, nullptr);
  EXPECT_EQ(pixel(*f, 15, 25), 0xE01040u);
  EXPECT_EQ(pixel(*f, 639, 479), kBackground);
}

TEST_F(ScreenX11, OnlyTheTilesUnderAChangeAreDirty) {
  TileGrid grid;
  // Captures and scales the current screen; a width of 1920 leaves the 1920 x 1080 screen
  // unscaled.
  auto frame = [&](std::uint32_t width) {
    auto f = grab();
    EXPECT_TRUE(f.ok());
    auto s = scale_frame(*f, width);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  };
  // A fresh TileGrid has nothing to compare against, so every tile is dirty and the geometry
  // counts as changed.
  auto first = find_dirty_tiles(grid, frame(1920));
  EXPECT_TRUE(first.geometry_changed);
  EXPECT_EQ(first.tiles.size(), 135u);
  // Capturing again with nothing painted yields no dirty tiles.
  EXPECT_TRUE(find_dirty_tiles(grid, frame(1920)).tiles.empty());

  // x 300..399 lies in columns 2 (256..383) and 3 (384..511) and y 200..299 in rows 1 and 2; every
  // expected list is in row-major order.
  struct Case {
    int x, y, w, h;
    std::vector<TileRef> want;
  } cases[] = {
      {300, 200, 100, 100, {{2, 1}, {3, 1}, {2, 2}, {3, 2}}},  // across two columns and two rows
      {0, 0, 10, 10, {{0, 0}}},
      {127, 127, 2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},  // the corner where four tiles meet
      {1910, 1075, 10, 5, {{14, 8}}},                     // the narrow last row
      {640, 512, 128, 128, {{5, 4}}},
  };
  std::uint32_t colour = 0xE01040;
  for (const auto& c : cases) {
    painter_->fill(c.x, c.y, c.w, c.h, colour++);
    // The grid holds the previous frame, so only the tiles under the newly painted box count as
    // dirty.
    auto d = find_dirty_tiles(grid, frame(1920));
    EXPECT_FALSE(d.geometry_changed);
    EXPECT_EQ(d.tiles, c.want) << c.x << "," << c.y;
  }

  // The same through the exact halving: screen pixels 256..511 are scaled pixels 128..255.
  TileGrid half;
  // 960 x 540 gives 8 columns (960 / 128 = 7.5, rounded up) and 5 rows (540 / 128 = 4.2, rounded
  // up).
  EXPECT_EQ(find_dirty_tiles(half, frame(960)).tiles.size(), 8u * 5);
  painter_->fill(256, 256, 256, 256, 0x00FF00);
  EXPECT_EQ(find_dirty_tiles(half, frame(960)).tiles, (std::vector<TileRef>{{1, 1}}));
}

// Collects what a hub broadcasts, from a subscription made before the watch starts.
struct ScreenFeed {
  // Subscribing before the watch starts keeps the geometry event and the first keyframe from being
  // missed, since a receiver sees only what is sent after it subscribed.
  explicit ScreenFeed(ScreenHub& hub) : screen(hub.screen_sender.subscribe()), cursor(hub.cursor_sender.subscribe()) {}

  // The next screen event that `want` accepts; events it rejects are passed over.
  template <class F>
  std::optional<ScreenEvent> next(F want, std::chrono::milliseconds timeout = 10s) {
    std::optional<ScreenEvent> found;
    eventually(
        [&] {
          // Each attempt reads the receiver until a match; events that want rejects are discarded,
          // so a later next never sees them.
          while (auto r = screen.try_receive()) {
            if (auto* e = std::get_if<ScreenEvent>(&*r); e && want(*e)) {
              found = *e;
              return true;
            }
          }
          return false;
        },
        timeout);
    // found stays empty unless a matching event was read.
    return found;
  }

  std::optional<CursorRecord> next_cursor(std::chrono::milliseconds timeout = 10s) {
    std::optional<CursorRecord> found;
    eventually(
        [&] {
          while (auto r = cursor.try_receive()) {
            // Lagged and Closed entries are passed over.
            if (auto* c = std::get_if<CursorRecord>(&*r)) {
              found = *c;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Waits until the cursor stream reports `want`.
  bool cursor_reaches(const CursorRecord& want) {
    // Each next_cursor waits at most 1 s, and records that do not match are passed over until the
    // 10 s deadline.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (auto r = next_cursor(1s); r && *r == want) return true;
    }
    return false;
  }

  BroadcastReceiver<ScreenEvent> screen;
  BroadcastReceiver<CursorRecord> cursor;
};

// A Tiles event is a keyframe or a delta according to its flag, while a Frame event carries a
// whole JPEG.
bool is_keyframe(const ScreenEvent& e) {
  auto* t = std::get_if<ScreenEvent::Tiles>(&e.value);
  return t && t->keyframe;
}
bool is_delta(const ScreenEvent& e) {
  auto* t = std::get_if<ScreenEvent::Tiles>(&e.value);
  return t && !t->keyframe;
}
bool is_frame(const ScreenEvent& e) { return std::holds_alternative<ScreenEvent::Frame>(e.value); }

// A hub that starts the real capture and cursor threads.
std::shared_ptr<ScreenHub> real_hub() { return new_screen_hub({start_capture_thread, start_cursor_thread}); }

// Ends the watches named by frames and tiles, each with its own set_screen_watch call, then waits
// until neither thread is running.
void stop_watching(ScreenHub& hub, bool frames, bool tiles) {
  if (frames) hub.set_screen_watch(false, false, std::nullopt);
  if (tiles) hub.set_screen_watch(false, true, std::nullopt);
  EXPECT_TRUE(eventually([&] { return !hub.capture_running() && !hub.cursor_running(); }));
}

TEST_F(ScreenX11, TileStreamSendsAKeyframeThenDeltasOfTheChangedTiles) {
  painter_->fill(0, 0, 200, 100, 0xF0F0F0);
  auto hub = real_hub();
  ScreenFeed feed(*hub);
  hub->set_screen_watch(true, true, StreamSettings{1920, 20});

  // Accepting any event checks that the very first one is the geometry.
  auto geometry = feed.next([](const ScreenEvent&) { return true; });
  ASSERT_TRUE(geometry);
  auto* g = std::get_if<ScreenEvent::Geometry>(&geometry->value);
  ASSERT_NE(g, nullptr) << "the size comes before the first keyframe";
  EXPECT_EQ(std::pair(g->width, g->height), std::pair(1920u, 1080u));
  // The hub also publishes the stream size in its atomics.
  EXPECT_EQ(hub->stream_width.load(), 1920u);
  EXPECT_EQ(hub->stream_height.load(), 1080u);

  auto key = feed.next(is_keyframe);
  ASSERT_TRUE(key);
  const auto& msg = *std::get<ScreenEvent::Tiles>(key->value).message;
  EXPECT_EQ(std::vector<std::uint8_t>(msg.begin(), msg.begin() + 14),
            (std::vector<std::uint8_t>{4, 1, 0x80, 0x07, 0x38, 0x04, 128, 0, 1, 0, 0, 0, 0, 0}));
  // The keyframe's JPEG starts at byte 18, after the 14-byte head and the 32-bit length.
  auto picture = testing::decode_jpeg(msg.data() + 18, le32(msg, 14));
  EXPECT_EQ(picture.width, 1920);
  EXPECT_EQ(picture.height, 1080);
  expect_colour(picture.at(100, 50), 0xF0F0F0, 6, "light box");
  expect_colour(picture.at(600, 600), kBackground, 6, "background");

  // The same box as in the tile-grid test, so the same four tiles are expected.
  painter_->fill(300, 200, 100, 100, 0xC00000);
  auto delta = feed.next(is_delta);
  ASSERT_TRUE(delta);
  const auto& d = *std::get<ScreenEvent::Tiles>(delta->value).message;
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 8),
            (std::vector<std::uint8_t>{4, 0, 0x80, 0x07, 0x38, 0x04, 128, 0}));
  EXPECT_EQ(records_of(d), (std::vector<TileRef>{{2, 1}, {3, 1}, {2, 2}, {3, 2}}));
  // Tile (2, 1) covers x 256..383, y 128..255: the red box starts at (44, 72) inside it.
  auto tile = testing::decode_jpeg(d.data() + 18, le32(d, 14));
  // The first record starts at 10, so its length is at 14 and its JPEG at 18; that record is tile
  // (2, 1).
  EXPECT_EQ(std::pair(tile.width, tile.height), std::pair(128, 128));
  // (80, 100) in the tile is screen (336, 228), inside the box at 300..399, 200..299, while (10,
  // 10) is screen (266, 138), outside it.
  expect_colour(tile.at(80, 100), 0xC00000, 8, "red box in its tile");
  expect_colour(tile.at(10, 10), kBackground, 8, "background in the tile");

  // A keyframe request is honoured with a keyframe even though nothing changed.
  hub->keyframe_requested = true;
  EXPECT_TRUE(feed.next(is_keyframe));

  // Most of the screen changing at once is sent as a keyframe, not as a delta.
  painter_->fill(0, 0, 1920, 800, 0x2040F0);
  // Accepting either kind means a delta here fails the check instead of being skipped.
  auto big = feed.next([](const ScreenEvent& e) { return is_keyframe(e) || is_delta(e); });
  ASSERT_TRUE(big);
  EXPECT_TRUE(is_keyframe(*big));
  stop_watching(*hub, false, true);
}

// A box of 8 x 8 pixels in which the capture's sample hash reads no byte.
std::pair<int, int> unsampled_box(std::uint32_t width, std::uint32_t height) {
  // step is the spacing of sampled bytes; at 1920 x 1080, n = 8294400 and step = 2025.
  const std::size_t n = std::size_t{width} * 4 * height, step = n / 4096;
  std::vector<bool> sampled(std::size_t{width} * height);
  // Marks the pixel that holds each sampled byte; i / 4 is its pixel index because these rows
  // carry no padding.
  for (std::size_t i = 0; i < n; i += step) sampled[i / 4] = true;
  // Rows go in steps of 8 from 200, so a box never crosses a 128-pixel tile row, while columns are
  // tried one by one.
  for (std::uint32_t y = 200; y + 8 < height; y += 8) {
    for (std::uint32_t x = 200; x + 8 < width; ++x) {
      bool clear = true;
      for (std::uint32_t r = 0; r < 8 && clear; ++r)
        for (std::uint32_t c = 0; c < 8 && clear; ++c) clear = !sampled[std::size_t{y + r} * width + x + c];
      if (clear) return {static_cast<int>(x), static_cast<int>(y)};
    }
  }
  // The throw fails the test when no box avoids every sample.
  throw std::runtime_error("no unsampled box");
}

TEST_F(ScreenX11, ASmallChangeBetweenSampledBytesStillComesAsADelta) {
  auto hub = real_hub();
  ScreenFeed feed(*hub);
  hub->set_screen_watch(true, true, std::nullopt);
  ASSERT_TRUE(feed.next(is_keyframe));
  const auto [x, y] = unsampled_box(1920, 1080);
  // Every round hashes every tile, but a sanitizer build on a busy machine is slow: a generous wait.
  painter_->fill(x, y, 8, 8, 0xFFFFFF);
  auto delta = feed.next(is_delta, 30s);
  ASSERT_TRUE(delta) << "the change at " << x << "," << y << " never reached the phone";
  // Nothing else changed, so the one record is the tile that holds the box's corner, (x / 128, y /
  // 128).
  EXPECT_EQ(records_of(*std::get<ScreenEvent::Tiles>(delta->value).message),
            (std::vector<TileRef>{{static_cast<std::uint16_t>(x / 128), static_cast<std::uint16_t>(y / 128)}}));
  stop_watching(*hub, false, true);
}

TEST_F(ScreenX11, FrameStreamDrawsThePointerIntoScaledFrames) {
  painter_->fill(0, 0, 960, 1080, 0x00C000);
  painter_->warp(1200, 300);
  auto hub = real_hub();
  ScreenFeed feed(*hub);
  // A frame watch alone, 1100 wide, which on this screen means 619 high.
  hub->set_screen_watch(true, false, StreamSettings{1100, 8});
  // A frame watch does not start the cursor thread.
  EXPECT_FALSE(hub->cursor_running());

  auto frame = feed.next(is_frame);
  ASSERT_TRUE(frame);
  const auto& jpeg = *std::get<ScreenEvent::Frame>(frame->value).jpeg;
  auto picture = testing::decode_jpeg(jpeg.data(), jpeg.size());
  ASSERT_EQ(std::pair(picture.width, picture.height), std::pair(1100, 619));
  expect_colour(picture.at(200, 300), 0x00C000, 8, "green half");
  expect_colour(picture.at(900, 500), kBackground, 8, "background half");
  // The pointer's hot spot (1200, 300) is at (687.5, 171.9) of the frame; one arrow unit is one pixel
  // here, so (2, 8) units into the arrow is white and the box a few pixels above-left is untouched.
  const int ox = 687, oy = 171;
  // Red and green above 200 mark the white arrow, since the background's red is 0x10 and its green
  // 0x20.
  EXPECT_GT(picture.at(ox + 2, oy + 8)[0], 200);
  EXPECT_GT(picture.at(ox + 2, oy + 8)[1], 200);
  expect_colour(picture.at(ox - 6, oy - 6), kBackground, 10, "beside the pointer");
  stop_watching(*hub, true, false);
}

TEST_F(ScreenX11, CursorStreamFollowsThePointer) {
  auto hub = real_hub();
  ScreenFeed feed(*hub);
  hub->set_screen_watch(true, true, std::nullopt);
  painter_->warp(960, 540);
  EXPECT_TRUE(feed.cursor_reaches({5, 1, 0x00, 0x80, 0x00, 0x80}));  // 32767.5 rounds to 32768
  painter_->warp(0, 0);
  EXPECT_TRUE(feed.cursor_reaches({5, 1, 0, 0, 0, 0}));
  painter_->warp(1919, 1079);  // 1919 / 1920 x 65535 = 65500.9, 1079 / 1080 x 65535 = 65474.3
  EXPECT_TRUE(feed.cursor_reaches({5, 1, 0xDD, 0xFF, 0xC2, 0xFF}));

  // A resting pointer keeps being reported, with the same record.
  while (feed.cursor.try_receive()) {
  }
  // With the backlog read away, two fresh records taken while the pointer rests must be equal.
  auto a = feed.next_cursor(3s);
  auto b = feed.next_cursor(3s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  // The last tile watcher leaving ends the cursor thread while frames go on.
  hub->set_screen_watch(true, false, std::nullopt);
  hub->set_screen_watch(false, true, std::nullopt);
  EXPECT_TRUE(eventually([&] { return !hub->cursor_running(); }));
  EXPECT_TRUE(hub->capture_running());
  EXPECT_TRUE(feed.next(is_frame));
  stop_watching(*hub, true, false);
}

// The log line each failed capture round writes, matched by its end.
constexpr std::string_view kCaptureBroke =
    "kestrown_server::screen: screen capture failed: GetGeometry reply: the connection to the X server broke";

int count_lines_ending(const std::vector<std::string>& lines, std::string_view end) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.ends_with(end); }));
}

TEST(ScreenX11Restart, CaptureAndCursorSurviveTheServerGoingAway) {
  testing::init_test_logging("info");
  ScreenXvfb xvfb("800x600x24", 500);
  use_display(xvfb.display());
  testing::LogCapture log;
  auto capturer = connect_x11_capture();
  ASSERT_TRUE(capturer.ok());
  // This connection is kept across the outage to see how it fails and then reconnects.
  ASSERT_TRUE(capture_frame(*capturer).ok());

  auto hub = real_hub();
  ScreenFeed feed(*hub);
  hub->set_screen_watch(true, true, std::nullopt);
  ASSERT_TRUE(feed.next(is_keyframe));
  { RootPainter(xvfb.display()).warp(400, 300); }
  // The cursor stream is running before the server goes away.
  ASSERT_TRUE(feed.cursor_reaches({5, 1, 0x00, 0x80, 0x00, 0x80}));

  xvfb.stop();
  const auto stopped_at = std::chrono::steady_clock::now();
  // With the server gone the retry fails too, with the connection error from the geometry request.
  auto gone = capture_with_retry(*capturer);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().full(), "GetGeometry reply: the connection to the X server broke");
  // The cursor stream falls back to the record with no position, the same one a pointer off screen
  // gives.
  EXPECT_TRUE(feed.cursor_reaches({5, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(hub->capture_running());  // failing rounds go on
  EXPECT_TRUE(hub->cursor_running());
  // The outage lasts long enough for the capture thread to meet it (a round every 50 ms, far
  // slower under load): a round that only comes after the restart reconnects at once and has
  // nothing to report.
  std::this_thread::sleep_until(stopped_at + 2s);

  // The outage is measured after the wait, so the failure bound below follows its real length.
  const double outage_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  xvfb.restart();
  {
    RootPainter painter(xvfb.display());
    painter.fill_all(0x336699);
    // A new background makes the screen differ from the last keyframe sent.
    painter.warp(200, 150);
  }
  // The old connection fails once; the one reconnect brings the frame in the same call.
  auto back = capture_with_retry(*capturer);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(std::pair(back->width, back->height), std::pair(800u, 600u));
  EXPECT_TRUE(feed.cursor_reaches({5, 1, 0x00, 0x40, 0x00, 0x40}));  // 16383.75 rounds to 16384
  EXPECT_TRUE(feed.next(is_keyframe, 15s)) << "the repainted screen comes as a keyframe";
  stop_watching(*hub, false, true);

  // Each failed round is logged once and waits a second before the next.
  const auto lines = log.lines();
  // The number of failed rounds logged during the outage.
  const int failures = count_lines_ending(lines, kCaptureBroke);
  std::set<std::string> others;
  for (const auto& line : lines) {
    // Keeps the other screen log lines, cut at the target name so that whatever precedes it does
    // not matter.
    if (line.find("kestrown_server::screen: ") == std::string::npos || line.ends_with(kCaptureBroke)) continue;
    others.insert(line.substr(line.find("kestrown_server::screen: ")));
  }
  EXPECT_GE(failures, 1);
  // At most one failure a second plus 2 of slack: over a 2.3 s outage, at most 4.
  EXPECT_LE(failures, static_cast<int>(outage_s) + 2) << "over " << outage_s << " s";
  EXPECT_TRUE(others.contains("kestrown_server::screen: screen streaming started"));
  EXPECT_TRUE(others.contains("kestrown_server::screen: cursor streaming started"));
}

TEST(ScreenX11Refusals, NoServerAndWayland) {
  ScreenXvfb xvfb("640x480x24");
  use_display(xvfb.display());
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  // With WAYLAND_DISPLAY set, the connection is refused with the Wayland error even though an X
  // server is reachable.
  EXPECT_FALSE(screen_view_supported());
  EXPECT_EQ(connect_x11_capture().error().full(), wayland_screen_error().full());
  testing::init_test_logging("info");
  {
    testing::LogCapture log;
    // The cursor starter is nullptr, so only the capture thread is started.
    auto hub = new_screen_hub({start_capture_thread, nullptr});
    hub->set_screen_watch(true, false, std::nullopt);
    // The capture thread logs the Wayland error as a warning and stops instead of retrying.
    EXPECT_TRUE(eventually([&] { return !hub->capture_running(); })) << "the thread gives up at its start";
    const std::string want = "WARN kestrown_server::screen: screen capture unavailable: " + wayland_screen_error().full();
    const auto lines = log.lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(want); }),
              lines.end());
  }
  ::unsetenv("WAYLAND_DISPLAY");

  // With the server stopped, both the size lookup and the cursor source fail to connect.
  xvfb.stop();
  auto r = screen_size_for_width(1100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "connecting to the X server: the connection to the X server broke");
  EXPECT_FALSE(connect_cursor_source().ok());
}

}  // namespace
}  // namespace ks
