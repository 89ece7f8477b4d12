#pragma once
// Grabbing the whole X11 screen as raw pixels (blue, green, red, unused per pixel).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "error.hpp"

namespace ks {

struct CaptureFrame {
  std::vector<std::uint8_t> data;  // may be longer than stride x height
  std::uint32_t stride = 0;        // width x 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Anything that can grab one frame; the X11 capturer is the real one.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Result<CaptureFrame> capture() = 0;
};

struct XcbConnectionClose {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbConnectionClose>;

struct ScreenCapturer {
  XcbConnection conn;
  xcb_window_t root = 0;
  bool msb_first = false;
};

bool screen_view_supported();
Error wayland_screen_error();
Result<ScreenCapturer> connect_x11_capture();
Result<std::unique_ptr<FrameSource>> open_screen_capturer();
Result<CaptureFrame> capture_frame(ScreenCapturer& capturer);
Result<CaptureFrame> capture_with_retry(ScreenCapturer& capturer);
Result<std::pair<std::uint32_t, std::uint32_t>> screen_size_for_width(std::uint32_t max_width);

// The height of a w x h frame scaled to `width` (never below 1).
std::uint32_t scaled_height(std::uint32_t w, std::uint32_t h, std::uint32_t width);

// Connects to the display named by DISPLAY; the screen number it selects comes back too.
Result<std::pair<XcbConnection, int>> connect_display();

}  // namespace ks
