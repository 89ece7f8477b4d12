/*
 * Runs the cursor thread for tile mode. About every 16 ms it queries the root window's size and
 * the pointer over its own X connection and packs them into a 6-byte record, with positions scaled
 * to 0..65535. It broadcasts the record on the first round, after a second without sending, or on
 * a move past the threshold once 33 ms have passed. A lost connection gives off-screen records and
 * is retried at most once a second until the hub reports no tile watcher.
 */
#include "screen/cursor.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "logging/log.hpp"

namespace ks {

namespace {

constexpr std::string_view kTarget = "kestrown_server::screen";
using Clock = std::chrono::steady_clock;

// Maps 0..size onto 0..65535: x 960 on a 1920 root gives 32767.5, which rounds to 32768.
std::uint16_t normalise(std::int32_t v, std::uint32_t size) {
  const double r = std::round(static_cast<double>(v) / size * 65535.0);
  return static_cast<std::uint16_t>(std::clamp(r, 0.0, 65535.0));
}

// Geometry and pointer in one pipelined pair of requests; nothing on any failure.
std::optional<CursorRecord> query(CursorSource& s) {
  xcb_connection_t* c = s.conn.get();
  // A failed connection or a missing reply makes the caller drop the source and reconnect later.
  if (xcb_connection_has_error(c)) return std::nullopt;
  // Both requests are sent before either reply is awaited, so the pair costs one round-trip.
  auto gc = xcb_get_geometry(c, s.root);
  auto pc = xcb_query_pointer(c, s.root);
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(xcb_get_geometry_reply(c, gc, nullptr),
                                                                    &std::free);
  std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> p(xcb_query_pointer_reply(c, pc, nullptr),
                                                                     &std::free);
  if (!g || !p) return std::nullopt;
  return cursor_record(g->width, g->height, p->root_x, p->root_y);
}

}  // namespace

CursorRecord off_screen_record() { return {5, 0, 0, 0, 0, 0}; }

// A pointer exactly on the right or bottom edge (x == w) still counts as on screen and maps to
// 65535. Byte 1 is 1 on screen and 0 off; bytes 2-3 and 4-5 hold X and Y, low byte first.
CursorRecord cursor_record(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
  if (w == 0 || h == 0 || x < 0 || y < 0 || static_cast<std::uint32_t>(x) > w ||
      static_cast<std::uint32_t>(y) > h) {
    return off_screen_record();
  }
  const std::uint16_t X = normalise(x, w), Y = normalise(y, h);
  return {5, 1, static_cast<std::uint8_t>(X), static_cast<std::uint8_t>(X >> 8), static_cast<std::uint8_t>(Y),
          static_cast<std::uint8_t>(Y >> 8)};
}

std::uint32_t cursor_threshold(std::uint32_t stream_width) {
  // One stream pixel in units of 65535: a 1920-wide stream gives 34, and 32 is used before any
  // width is known.
  return stream_width == 0 ? 32 : std::max<std::uint32_t>(1, 65535 / stream_width);
}

Result<CursorSource> connect_cursor_source() {
  auto c = connect_display();
  if (!c) return std::move(c).error();
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c->first.get()));
  for (int i = 0; i < c->second && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Error("the display has no such screen").context("connecting to the X server");
  return CursorSource{std::move(c->first), it.data->root};
}

void stream_cursor(std::shared_ptr<ScreenHub> hub) {
  auto first = connect_cursor_source();
  if (!first) {
    log::warn(kTarget, "cursor stream unavailable: {}", first.error().full());
    hub->cursor_failed();
    return;
  }
  std::optional<CursorSource> source = std::move(*first);
  auto reconnect_at = Clock::now();
  log::info(kTarget, "cursor streaming started");
  std::optional<CursorRecord> last;
  Clock::time_point last_sent_at{};
  while (hub->cursor_round()) {
    const auto now = Clock::now();
    // Reconnects are at least a second apart; until one works, each round builds an off-screen
    // record.
    if (!source && now >= reconnect_at) {
      reconnect_at = now + std::chrono::seconds(1);
      if (auto c = connect_cursor_source()) source = std::move(*c);
    }
    CursorRecord rec = off_screen_record();
    if (source) {
      if (auto r = query(*source)) {
        rec = *r;
      } else {
        source.reset();
      }
    }
    const std::uint32_t threshold = cursor_threshold(hub->stream_width.load(std::memory_order_relaxed));
    bool moved = true;
    // Distance is compared only when the on-screen byte matches; switching between on and off
    // screen always counts as moved.
    if (last && (*last)[1] == rec[1]) {
      const int lx = (*last)[2] | ((*last)[3] << 8), ly = (*last)[4] | ((*last)[5] << 8);
      const int x = rec[2] | (rec[3] << 8), y = rec[4] | (rec[5] << 8);
      moved = static_cast<std::uint32_t>(std::abs(x - lx)) >= threshold ||
              static_cast<std::uint32_t>(std::abs(y - ly)) >= threshold;
    }
    // last changes only on a send, so slow movement builds up against the last sent position until
    // it crosses the threshold. The now < last_sent_at test sends if the clock reads earlier than
    // the last send.
    const bool send = !last || now < last_sent_at || now - last_sent_at >= std::chrono::seconds(1) ||
                      (moved && now - last_sent_at >= std::chrono::milliseconds(33));
    if (send) {
      hub->cursor_sender.send(rec);
      last = rec;
      last_sent_at = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  log::info(kTarget, "cursor streaming stopped, nobody is watching tiles");
}

bool start_cursor_thread(std::shared_ptr<ScreenHub> hub) {
  try {
    std::thread([hub = std::move(hub)]() mutable {
      pthread_setname_np(pthread_self(), "cursor-stream");
      stream_cursor(std::move(hub));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ks
