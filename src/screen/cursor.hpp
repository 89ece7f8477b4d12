#pragma once
// The "cursor-stream" thread: pointer positions for tile-mode phones.

#include <cstdint>
#include <memory>
#include <optional>

#include "error.hpp"
#include "screen/hub.hpp"
#include "screen/x11_capture.hpp"

namespace ks {

struct CursorSource {
  XcbConnection conn;
  xcb_window_t root = 0;
};

Result<CursorSource> connect_cursor_source();

// The record for a pointer at root (x, y) on a W x H root; off-screen when outside.
CursorRecord cursor_record(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y);
CursorRecord off_screen_record();
// Movement below this many units of 65535 is not worth a record.
std::uint32_t cursor_threshold(std::uint32_t stream_width);

void stream_cursor(std::shared_ptr<ScreenHub> hub);
// Starts stream_cursor on a detached thread named "cursor-stream".
bool start_cursor_thread(std::shared_ptr<ScreenHub> hub);

}  // namespace ks
