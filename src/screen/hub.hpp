#pragma once
// screen/: screen capture, JPEG frames, tiles and the cursor stream.
//
// The meeting point of the sessions that watch the screen and the threads that
// produce the stream: who watches in which mode, the settings of each mode, the
// two broadcasts, and the keyframe request.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/broadcast.hpp"

namespace ks {

struct StreamSettings {
  std::uint32_t max_width = 0;
  std::uint32_t fps = 0;
  bool operator==(const StreamSettings&) const = default;
};

inline constexpr StreamSettings kFrameDefaults{1100, 8};
inline constexpr StreamSettings kTileDefaults{1920, 20};
inline constexpr std::size_t kScreenBroadcastSlots = 16;
inline constexpr std::size_t kCursorBroadcastSlots = 32;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ScreenEvent {
  // One whole frame as a JPEG image (frame mode).
  struct Frame {
    SharedBytes jpeg;
  };
  // One tile message (tile mode): a keyframe or a delta.
  struct Tiles {
    bool keyframe = false;
    SharedBytes message;
  };
  // The tile-mode stream now has this size in pixels.
  struct Geometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::variant<Frame, Tiles, Geometry> value;
};

// The 6-byte pointer record of the cursor stream, sent to the phone unchanged.
using CursorRecord = std::array<std::uint8_t, 6>;

class ScreenHub;

// Starts one stream thread for the hub; false when no thread could be made.
using StreamThreadStart = std::function<bool(std::shared_ptr<ScreenHub>)>;

struct StreamThreads {
  StreamThreadStart capture;  // "screen-capture"
  StreamThreadStart cursor;   // "cursor-stream"
};

// What the capture thread works with for one round.
struct CaptureRound {
  std::uint64_t frame_watchers = 0;
  std::uint64_t tile_watchers = 0;
  StreamSettings frame_settings;
  StreamSettings tile_settings;
};

class ScreenHub : public std::enable_shared_from_this<ScreenHub> {
 public:
  explicit ScreenHub(StreamThreads threads);

  // Registers (on) or unregisters one watcher of a mode and starts the threads it needs.
  void set_screen_watch(bool on, bool tiles, std::optional<StreamSettings> settings);
  // Replaces a mode's settings, but only while that mode is watched.
  void update_stream_settings(bool tiles, std::uint32_t width, std::uint32_t fps);

  // For the capture thread, at the top of each round: the counts and settings, or
  // nothing when nobody watches, in which case the thread is marked stopped and must end.
  std::optional<CaptureRound> capture_round();
  // For the cursor thread, at the top of each round: false when no tile watcher is
  // left, in which case the thread is marked stopped and must end.
  bool cursor_round();
  // For a stream thread that could not open its display: marks it stopped.
  void capture_failed();
  void cursor_failed();

  CaptureRound snapshot() const;
  bool capture_running() const;
  bool cursor_running() const;

  BroadcastSender<ScreenEvent> screen_sender;
  BroadcastSender<CursorRecord> cursor_sender;

  std::atomic<std::uint32_t> stream_width{0};
  std::atomic<std::uint32_t> stream_height{0};
  std::atomic<bool> keyframe_requested{false};

 private:
  StreamThreads threads_;
  mutable std::mutex m_;
  std::uint64_t frame_watchers_ = 0;
  std::uint64_t tile_watchers_ = 0;
  StreamSettings frame_settings_ = kFrameDefaults;
  StreamSettings tile_settings_ = kTileDefaults;
  bool capture_running_ = false;
  bool cursor_running_ = false;
};

// The hub of the process, with the given ways of starting its threads.
std::shared_ptr<ScreenHub> new_screen_hub(StreamThreads threads = {});

}  // namespace ks
