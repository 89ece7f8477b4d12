#pragma once
// Grabbing the whole X11 screen as raw pixels (blue, green, red, unused per pixel).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "error.hpp"

namespace ks {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The bytes of one capture: the X server's reply itself (at 1920x1080 an 8 MB copy is
// worth saving), the shared-memory segment it was written into, or bytes of the caller's own.
class PixelBytes {
 public:
  PixelBytes() = default;
  PixelBytes(std::vector<std::uint8_t> bytes)  // NOLINT: implicit, for frames made in memory
      : vec_(std::move(bytes)), p_(vec_.data()), n_(vec_.size()) {}
  // Bytes inside a malloc'd block that they keep alive.
  PixelBytes(std::unique_ptr<void, FreeDeleter> block, std::uint8_t* bytes, std::size_t n)
      : block_(std::move(block)), p_(bytes), n_(n) {}
  // Bytes inside something shared that they keep alive.
  PixelBytes(std::shared_ptr<void> owner, std::uint8_t* bytes, std::size_t n)
      : owner_(std::move(owner)), p_(bytes), n_(n) {}
  PixelBytes(PixelBytes&& o) noexcept
      : vec_(std::move(o.vec_)), block_(std::move(o.block_)), owner_(std::move(o.owner_)),
        p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  PixelBytes& operator=(PixelBytes&& o) noexcept {
    if (this != &o) {
      vec_ = std::move(o.vec_);
      block_ = std::move(o.block_);
      owner_ = std::move(o.owner_);
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  PixelBytes(const PixelBytes&) = delete;
  PixelBytes& operator=(const PixelBytes&) = delete;

  std::uint8_t* data() { return p_; }
  const std::uint8_t* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::uint8_t* begin() { return p_; }
  std::uint8_t* end() { return p_ + n_; }
  const std::uint8_t* begin() const { return p_; }
  const std::uint8_t* end() const { return p_ + n_; }
  std::uint8_t& operator[](std::size_t i) { return p_[i]; }
  std::uint8_t operator[](std::size_t i) const { return p_[i]; }

 private:
  std::vector<std::uint8_t> vec_;
  std::unique_ptr<void, FreeDeleter> block_;
  std::shared_ptr<void> owner_;
  std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

struct CaptureFrame {
  PixelBytes data;  // may be longer than stride x height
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

// A System V shared-memory segment the X server writes captures into (MIT-SHM). Removed
// as soon as both sides have attached it, so nothing is left behind if we are killed.
struct ShmSegment {
  std::uint32_t id = 0;  // the X server's name for it
  std::uint8_t* addr = nullptr;
  std::size_t size = 0;
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment();
};

struct ScreenCapturer {
  XcbConnection conn;
  xcb_window_t root = 0;
  bool msb_first = false;
  // Capture through shared memory: the extension is there and the display is on this
  // machine. Cleared when an attach or a capture through it fails; GetImage takes over.
  bool use_shm = false;
  std::shared_ptr<ShmSegment> shm;  // made once per screen size
};

bool screen_view_supported();
Error wayland_screen_error();
Result<ScreenCapturer> connect_x11_capture();
Result<std::unique_ptr<FrameSource>> open_screen_capturer();
// A capture through shared memory lies in the capturer's segment: it is good until the
// next capture on the same capturer.
Result<CaptureFrame> capture_frame(ScreenCapturer& capturer);
Result<CaptureFrame> capture_with_retry(ScreenCapturer& capturer);
Result<std::pair<std::uint32_t, std::uint32_t>> screen_size_for_width(std::uint32_t max_width);

// The height of a w x h frame scaled to `width` (never below 1).
std::uint32_t scaled_height(std::uint32_t w, std::uint32_t h, std::uint32_t width);

// Connects to the display named by DISPLAY; the screen number it selects comes back too.
Result<std::pair<XcbConnection, int>> connect_display();

}  // namespace ks
