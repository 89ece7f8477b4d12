/*
 * Runs the screen-capture loop on its own thread. Each round asks the hub for watcher counts and
 * settings, takes at most one capture, feeds it to the tile path, the frame path or both, and then
 * sleeps to hold the wanted rate. The tile path hashes the capture's tiles and scales when the
 * stream is narrower than the screen. It then broadcasts either a full keyframe or a delta of
 * changed tiles, plus a geometry event on a resize. The frame path skips unchanged frames using a
 * sampled hash mixed with the pointer position, draws the pointer into a scaled copy and
 * broadcasts a JPEG.
 */
#include "screen/capture_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "logging/log.hpp"
#include "screen/jpeg.hpp"
#include "screen/pointer_arrow.hpp"
#include "screen/tiles.hpp"
#include "screen/x11_capture.hpp"

namespace ks {

namespace {

constexpr std::string_view kTarget = "kestrown_server::screen";
// The 64-bit FNV offset basis and prime, used by sample_hash and by frame_step when it mixes the
// pointer into the hash.
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
using Ms = std::chrono::duration<double, std::milli>;

// Gives the event one immutable buffer that every copy of the event shares through the shared_ptr.
SharedBytes share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Where the pointer is, on a connection of its own; nothing when anything fails.
std::optional<std::pair<std::int64_t, std::int64_t>> query_pointer() {
  // A new X connection is made on each call; c->second is the screen number whose root is queried.
  auto c = connect_display();
  if (!c) return std::nullopt;
  xcb_connection_t* conn = c->first.get();
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Steps the roots iterator to that screen; if the number runs past the roots, rem reaches zero
  // and the query gives up.
  for (int i = 0; i < c->second && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::nullopt;
  // A blocking round-trip; xcb allocates the reply with malloc, so it is released with free below.
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, it.data->root), nullptr);
  if (!r) return std::nullopt;
  std::pair<std::int64_t, std::int64_t> at{r->root_x, r->root_y};
  std::free(r);
  return at;
}

// State carried between rounds: when frames, tiles and keyframes last went out, the last tile
// settings and streamed size, the frame hash and its repeat count, two tile grids and the running
// work average. Only the capture thread touches it, so none of it is locked.
class CaptureLoop {
 public:
  CaptureLoop(std::shared_ptr<ScreenHub> hub, std::unique_ptr<FrameSource> source)
      : hub_(std::move(hub)), source_(std::move(source)) {}

  // capture_round returns nothing once both watcher counts are zero, and it marks the thread
  // stopped at the same moment, so the loop has to end there.
  void run() {
    while (auto round = hub_->capture_round()) one_round(*round);
    log::info(kTarget, "screen streaming stopped, nobody is watching");
  }

 private:
  void one_round(const CaptureRound& rd) {
    const SteadyTime now = std::chrono::steady_clock::now();
    const auto& fs = rd.frame_settings;
    const auto& ts = rd.tile_settings;
    bool tiles_due = false, frames_due = false;
    // With no tile watchers the frame cadence alone decides; a round exists at all only because
    // frame watchers remain. Otherwise tiles follow their own fps, and frames run only while a
    // frame watcher is left.
    if (rd.tile_watchers == 0) {
      frames_due = frame_due(now, last_frame_at_, fs.fps);
    } else {
      tiles_due = frame_due(now, last_tiles_at_, ts.fps);
      frames_due = rd.frame_watchers > 0 && frame_due(now, last_frame_at_, fs.fps);
    }
    if (tiles_due || frames_due) {
      auto cap = source_->capture();
      if (!cap) {
        log::warn(kTarget, "screen capture failed: {}", cap.error().full());
        // A failed capture sleeps a second and pace then adds its own sleep, so a broken display
        // is retried a little over once a second instead of every period.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      } else {
        if (tiles_due) tile_step(*cap, ts, now);
        if (frames_due) frame_step(*cap, sample_hash(cap->data), fs.max_width, now);
      }
    }
    pace(rd, now);
  }

  // forced starts true when the tile settings differ from the last ones seen, or none were seen
  // since pace cleared them, so a settings change sends a keyframe.
  void tile_step(const CaptureFrame& cap, StreamSettings ts, SteadyTime now) {
    bool forced = !(tile_settings_seen_ && *tile_settings_seen_ == ts);
    tile_settings_seen_ = ts;
    last_tiles_at_ = now;
    // A keyframe request is honoured at most every 500 ms. If it comes 200 ms after the last
    // keyframe, the flag stays set and is taken on a later round.
    if (hub_->keyframe_requested.load(std::memory_order_relaxed) &&
        (!last_keyframe_at_ || now - *last_keyframe_at_ >= std::chrono::milliseconds(500))) {
      hub_->keyframe_requested.store(false, std::memory_order_relaxed);
      last_keyframe_at_ = now;
      forced = true;
    }
    // Rows must hold width*4 bytes, so a 1920-wide capture needs a stride of at least 7680.
    if (cap.stride < std::uint64_t{cap.width} * 4 || !PixelView(cap).complete()) {
      log::warn(kTarget, "tile scale failed: frame shorter than its geometry");
      return;
    }
    // Every tile of the capture is hashed each round (about a millisecond at 1080p), so a
    // change as small as one typed letter goes out in this round.
    auto changed = find_dirty_tiles(capture_grid_, cap);
    // With nothing changed and nothing forced, the round does no scaling, no encoding and sends no
    // message.
    if (!forced && changed.tiles.empty() && !changed.geometry_changed) return;
    std::optional<RgbFrame> scaled;
    // Scaling only shrinks: a max_width at or above the capture width streams the capture at its
    // own size.
    if (ts.max_width < cap.width) {
      auto s = scale_frame(cap, ts.max_width);
      if (!s) {
        log::warn(kTarget, "tile scale failed: {}", s.error().full());
        return;
      }
      scaled = std::move(*s);
    }
    // Unscaled tiles and keyframes are encoded straight from the capture.
    const PixelView view = scaled ? PixelView(*scaled) : PixelView(cap);
    const std::pair size{view.width, view.height};
    // Compared with the size this thread last streamed, not the hub's: a watcher joining
    // with another width stores its size there before the stream has changed.
    const bool resized = streamed_size_ ? *streamed_size_ != size
                                        : size.first != hub_->stream_width.load(std::memory_order_relaxed) ||
                                              size.second != hub_->stream_height.load(std::memory_order_relaxed);
    streamed_size_ = size;
    // A resize first stores the new size on the hub, then broadcasts Geometry, then forces a
    // keyframe so receivers get full content at the new size.
    if (resized) {
      hub_->stream_width.store(size.first, std::memory_order_relaxed);
      hub_->stream_height.store(size.second, std::memory_order_relaxed);
      hub_->screen_sender.send(ScreenEvent{ScreenEvent::Geometry{size.first, size.second}});
      forced = true;
    }
    // When scaled, dirtiness is measured on the scaled pixels with their own grid; unscaled, the
    // capture grid's result is reused, so grid_ is only updated while scaling.
    auto dirty = scaled ? find_dirty_tiles(grid_, *scaled) : std::move(changed);
    forced = forced || dirty.geometry_changed;
    const std::size_t total = tile_count(view.width, view.height);
    // A keyframe replaces a delta when forced or when over 60% of tiles changed: with 100 tiles,
    // 61 dirty gives 610 > 600 and sends a keyframe, while 60 gives 600 and sends a delta. The
    // total > 0 check keeps an empty view out of the ratio.
    if (forced || (total > 0 && 10 * dirty.tiles.size() > 6 * total)) {
      auto msg = encode_keyframe_message(view, 70);
      if (msg) {
        hub_->screen_sender.send(ScreenEvent{ScreenEvent::Tiles{true, share(std::move(*msg))}});
        // Also clears a request that arrived while this round ran, and restarts the 500 ms
        // spacing.
        hub_->keyframe_requested.store(false, std::memory_order_relaxed);
        last_keyframe_at_ = now;
      } else {
        log::warn(kTarget, "keyframe encode failed: {}", msg.error().full());
      }
    } else if (!dirty.tiles.empty()) {
      auto msg = encode_delta_message(view, dirty.tiles, 70);
      if (msg) {
        hub_->screen_sender.send(ScreenEvent{ScreenEvent::Tiles{false, share(std::move(*msg))}});
      } else {
        log::warn(kTarget, "delta encode failed: {}", msg.error().full());
      }
    }
  }

  // Mixing the pointer's root coordinates into the hash with the FNV step makes a pointer-only
  // move count as a change, so the drawn arrow follows it.
  void frame_step(const CaptureFrame& cap, std::uint64_t h, std::uint32_t width, SteadyTime now) {
    last_frame_at_ = now;
    const auto pointer = query_pointer();
    if (pointer) {
      h = (h ^ static_cast<std::uint64_t>(pointer->first)) * kFnvPrime;
      h = (h ^ static_cast<std::uint64_t>(pointer->second)) * kFnvPrime;
    }
    // An unchanged frame is skipped up to 7 times in a row and the 8th repeat is sent, so at 8 fps
    // a still screen still goes out about once a second.
    if (h == frame_hash_) {
      ++repeats_;
      if (repeats_ < 8) return;
    }
    frame_hash_ = h;
    auto scaled = scale_frame(cap, width);
    if (!scaled) {
      log::warn(kTarget, "frame encode failed: {}", scaled.error().full());
      return;
    }
    // The RGB buffer must hold width*3*height bytes. The product is checked for 64-bit overflow
    // first, so huge dimensions cannot wrap to a small need.
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(std::uint64_t{scaled->width} * 3, std::uint64_t{scaled->height}, &need) ||
        scaled->data.size() < need) {
      log::warn(kTarget, "frame encode failed: scaled buffer did not match its geometry");
      return;
    }
    // The arrow is sized from stream width over capture width, which is why the capture width is
    // passed.
    if (pointer) draw_pointer_arrow(*scaled, cap.width, pointer->first, pointer->second);
    auto jpeg = encode_rgb_jpeg(scaled->data.data(), scaled->width, scaled->height, 55);
    if (!jpeg) {
      log::warn(kTarget, "frame encode failed: {}", jpeg.error().full());
      return;
    }
    hub_->screen_sender.send(ScreenEvent{ScreenEvent::Frame{share(std::move(*jpeg))}});
    repeats_ = 0;
  }

  void pace(const CaptureRound& rd, SteadyTime now) {
    std::uint32_t rate;
    // With no tile watchers, the tile-side memory is cleared, so a later tile watcher gets a
    // forced keyframe and a size comparison against the hub's values.
    if (rd.tile_watchers == 0) {
      rate = rd.frame_settings.fps;
      tile_settings_seen_.reset();
      streamed_size_.reset();
    } else if (rd.frame_watchers == 0) {
      rate = rd.tile_settings.fps;
    } else {
      rate = std::max(rd.frame_settings.fps, rd.tile_settings.fps);
    }
    // work covers the whole round from now, capture and encoding included. It feeds an exponential
    // average that gives the newest round a weight of 0.3.
    const double work = Ms(std::chrono::steady_clock::now() - now).count();
    avg_work_ms_ = avg_work_ms_ == 0 ? work : 0.3 * work + 0.7 * avg_work_ms_;
    // The period is the rate's interval, stretched to 1.2 times the average work when rounds run
    // slow, and the sleep is never under 5 ms. At 20 fps the interval is 50 ms; with a 45 ms
    // average the period becomes 54 ms, and a 45 ms round then sleeps 9 ms.
    const double period = std::max(1000.0 / std::max<std::uint32_t>(rate, 1), 1.2 * avg_work_ms_);
    const double sleep_ms = std::max(period - work, 5.0);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(sleep_ms * 1000)));
  }

  std::shared_ptr<ScreenHub> hub_;
  std::unique_ptr<FrameSource> source_;
  std::optional<SteadyTime> last_frame_at_, last_tiles_at_, last_keyframe_at_;
  std::optional<StreamSettings> tile_settings_seen_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> streamed_size_;
  std::uint64_t frame_hash_ = 0;
  std::uint32_t repeats_ = 0;
  TileGrid capture_grid_;  // the capture's own tiles, to see whether anything changed
  TileGrid grid_;          // the scaled stream's tiles
  double avg_work_ms_ = 0;
};

}  // namespace

// A round counts as due at 85% of the period, so a wake-up slightly early still counts. The period
// is in whole milliseconds: 8 fps gives 125 ms and a threshold of 106.25 ms, and 30 fps gives 33
// ms and 28.05 ms. fps 0 acts as 1, and a now before last counts as zero elapsed.
bool frame_due(SteadyTime now, std::optional<SteadyTime> last, std::uint32_t fps) {
  if (!last) return true;
  const auto elapsed = now > *last ? now - *last : SteadyTime::duration::zero();
  const double period_s = static_cast<double>(1000 / std::max<std::uint32_t>(fps, 1)) / 1000.0;
  const auto threshold = std::chrono::nanoseconds(static_cast<std::int64_t>(0.85 * period_s * 1e9));
  return elapsed >= threshold;
}

std::uint64_t sample_hash(std::span<const std::uint8_t> data) {
  // The step keeps the sample near 4096 bytes: 8,294,400 bytes give a step of 2025. Buffers under
  // 8192 bytes are hashed byte by byte, and empty data returns the basis.
  const std::size_t n = data.size(), step = std::max<std::size_t>(1, n / 4096);
  std::uint64_t h = kFnvBasis;
  for (std::size_t i = 0; i < n; i += step) h = (h ^ data[i]) * kFnvPrime;
  return h;
}

void stream_screen(std::shared_ptr<ScreenHub> hub) {
  auto source = open_screen_capturer();
  // capture_failed clears the running flag, so the next watcher to join tries a new thread.
  if (!source) {
    log::warn(kTarget, "screen capture unavailable: {}", source.error().full());
    hub->capture_failed();
    return;
  }
  log::info(kTarget, "screen streaming started");
  CaptureLoop(std::move(hub), std::move(*source)).run();
}

// std::thread throws std::system_error when no thread can be made; that becomes false, which
// set_screen_watch treats as a failed start.
bool start_capture_thread(std::shared_ptr<ScreenHub> hub) {
  try {
    std::thread([hub = std::move(hub)]() mutable {
      pthread_setname_np(pthread_self(), "screen-capture");
      stream_screen(std::move(hub));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ks
