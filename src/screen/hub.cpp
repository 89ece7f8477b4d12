/*
 * Keeps watcher counts and per-mode settings under one mutex and starts the capture and cursor
 * threads on demand. set_screen_watch registers a watcher; when a needed thread is not marked
 * running, it marks it and calls the start function outside the lock. Each thread then calls
 * capture_round or cursor_round every loop and clears its own flag once no watcher remains, so a
 * later watcher starts it again.
 */
#include "screen/hub.hpp"

namespace ks {

// Only the senders of the two broadcast channels are kept.
ScreenHub::ScreenHub(StreamThreads threads)
    : screen_sender(Broadcast<ScreenEvent>::channel(kScreenBroadcastSlots).first),
      cursor_sender(Broadcast<CursorRecord>::channel(kCursorBroadcastSlots).first),
      threads_(std::move(threads)) {}

void ScreenHub::set_screen_watch(bool on, bool tiles, std::optional<StreamSettings> settings) {
  bool start_capture = false, start_cursor = false;
  {
    std::lock_guard lock(m_);
    if (!on) {
      // Unregistering never goes below zero and leaves settings and threads alone; the threads
      // notice on their next round.
      auto& count = tiles ? tile_watchers_ : frame_watchers_;
      if (count > 0) --count;
      return;
    }
    if (tiles) {
      ++tile_watchers_;
      // A new tile watcher's settings replace the shared tile settings, and it asks for a keyframe
      // so it starts with full content.
      if (settings) tile_settings_ = *settings;
      keyframe_requested.store(true, std::memory_order_relaxed);
      // The flag is set under the lock, so two watchers joining together start only one thread.
      if (!cursor_running_) cursor_running_ = start_cursor = true;
    } else {
      ++frame_watchers_;
      if (settings) frame_settings_ = *settings;
    }
    if (!capture_running_) capture_running_ = start_capture = true;
  }
  // Outside the lock; a thread that cannot be made leaves its flag cleared so the next
  // watcher tries again.
  if (start_capture && !(threads_.capture && threads_.capture(shared_from_this()))) capture_failed();
  if (start_cursor && !(threads_.cursor && threads_.cursor(shared_from_this()))) cursor_failed();
}

void ScreenHub::update_stream_settings(bool tiles, std::uint32_t width, std::uint32_t fps) {
  std::lock_guard lock(m_);
  // With nobody watching that mode the update is dropped.
  if (tiles && tile_watchers_ > 0) tile_settings_ = {width, fps};
  if (!tiles && frame_watchers_ > 0) frame_settings_ = {width, fps};
}

std::optional<CaptureRound> ScreenHub::capture_round() {
  std::lock_guard lock(m_);
  if (frame_watchers_ == 0 && tile_watchers_ == 0) {
    // Clearing the flag in the same locked step that finds zero watchers means a watcher joining
    // right after sees it cleared and starts a new thread.
    capture_running_ = false;
    return std::nullopt;
  }
  return CaptureRound{frame_watchers_, tile_watchers_, frame_settings_, tile_settings_};
}

bool ScreenHub::cursor_round() {
  std::lock_guard lock(m_);
  if (tile_watchers_ == 0) {
    cursor_running_ = false;
    return false;
  }
  return true;
}

void ScreenHub::capture_failed() {
  std::lock_guard lock(m_);
  capture_running_ = false;
}

void ScreenHub::cursor_failed() {
  std::lock_guard lock(m_);
  cursor_running_ = false;
}

CaptureRound ScreenHub::snapshot() const {
  std::lock_guard lock(m_);
  return CaptureRound{frame_watchers_, tile_watchers_, frame_settings_, tile_settings_};
}

bool ScreenHub::capture_running() const {
  std::lock_guard lock(m_);
  return capture_running_;
}

bool ScreenHub::cursor_running() const {
  std::lock_guard lock(m_);
  return cursor_running_;
}

std::shared_ptr<ScreenHub> new_screen_hub(StreamThreads threads) {
  return std::make_shared<ScreenHub>(std::move(threads));
}

}  // namespace ks
