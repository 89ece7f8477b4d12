#include "screen/x11_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ks {

namespace {

Error xcb_error(const xcb_generic_error_t* e) {
  return Error::format("X11 protocol error {} (major opcode {}, minor opcode {})", e->error_code,
                       e->major_code, e->minor_code);
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection to the X server broke";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an X extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return fmt::format("X connection error {}", code);
  }
}

class X11FrameSource : public FrameSource {
 public:
  explicit X11FrameSource(ScreenCapturer c) : c_(std::move(c)) {}
  Result<CaptureFrame> capture() override { return capture_with_retry(c_); }

 private:
  ScreenCapturer c_;
};

}  // namespace

bool screen_view_supported() { return std::getenv("WAYLAND_DISPLAY") == nullptr; }

Error wayland_screen_error() {
  return Error(
      "this desktop runs Wayland, and Wayland does not let applications read the screen the way "
      "X11 does, screen view is not available here yet");
}

Result<std::pair<XcbConnection, int>> connect_display() {
  int screen = 0;
  XcbConnection conn(xcb_connect(nullptr, &screen));
  if (int err = xcb_connection_has_error(conn.get()); err != 0) {
    return Error(connection_error_text(err)).context("connecting to the X server");
  }
  return std::pair<XcbConnection, int>(std::move(conn), screen);
}

Result<ScreenCapturer> connect_x11_capture() {
  if (!screen_view_supported()) return wayland_screen_error();
  auto c = connect_display();
  if (!c) return std::move(c).error();
  auto [conn, screen_no] = std::move(*c);
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Error("the display has no such screen").context("connecting to the X server");
  const xcb_screen_t* screen = it.data;
  const unsigned depth = screen->root_depth;
  if (depth != 24 && depth != 32) {
    return Error::format("the X server runs a depth-{} root, only 24 and 32 are supported", depth);
  }
  unsigned bpp = 0;
  const xcb_format_t* f = xcb_setup_pixmap_formats(setup);
  for (int i = 0, n = xcb_setup_pixmap_formats_length(setup); i < n; ++i) {
    if (f[i].depth == depth) {
      bpp = f[i].bits_per_pixel;
      break;
    }
  }
  if (bpp != 32) {
    return Error::format("the X server stores depth-{} pixels at {} bits each, only 32 is supported", depth,
                         bpp);
  }
  ScreenCapturer out;
  out.root = screen->root;
  out.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  out.conn = std::move(conn);
  return out;
}

Result<std::unique_ptr<FrameSource>> open_screen_capturer() {
  auto c = connect_x11_capture();
  if (!c) return std::move(c).error();
  return std::unique_ptr<FrameSource>(std::make_unique<X11FrameSource>(std::move(*c)));
}

Result<CaptureFrame> capture_frame(ScreenCapturer& c) {
  xcb_connection_t* conn = c.conn.get();
  if (int err = xcb_connection_has_error(conn); err != 0) {
    return Error(connection_error_text(err)).context("GetGeometry request");
  }
  xcb_generic_error_t* e = nullptr;
  auto geo_cookie = xcb_get_geometry(conn, c.root);
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geo(
      xcb_get_geometry_reply(conn, geo_cookie, &e), &std::free);
  if (!geo) {
    Error err = e ? xcb_error(e) : Error(connection_error_text(xcb_connection_has_error(conn)));
    std::free(e);
    return std::move(err).context("GetGeometry reply");
  }
  const std::uint32_t w = geo->width, h = geo->height;
  auto img_cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root, 0, 0, w, h, 0xFFFFFFFFu);
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> img(xcb_get_image_reply(conn, img_cookie, &e),
                                                                   &std::free);
  if (!img) {
    Error err = e ? xcb_error(e) : Error(connection_error_text(xcb_connection_has_error(conn)));
    std::free(e);
    return std::move(err).context("GetImage reply");
  }
  if (img->depth != 24 && img->depth != 32) return Error::format("unsupported X11 depth {}", img->depth);
  std::uint8_t* bytes = xcb_get_image_data(img.get());
  const std::size_t n = static_cast<std::size_t>(xcb_get_image_data_length(img.get()));
  if (n < std::size_t{w} * 4 * h) return Error("X server returned a short image");
  if (c.msb_first) {
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      std::swap(bytes[i], bytes[i + 3]);
      std::swap(bytes[i + 1], bytes[i + 2]);
    }
  }
  CaptureFrame out;
  out.data = PixelBytes(std::unique_ptr<void, FreeDeleter>(img.release()), bytes, n);
  out.stride = w * 4;
  out.width = w;
  out.height = h;
  return out;
}

Result<CaptureFrame> capture_with_retry(ScreenCapturer& c) {
  auto first = capture_frame(c);
  if (first) return first;
  auto fresh = connect_x11_capture();
  if (!fresh) return first;
  c = std::move(*fresh);
  return capture_frame(c);
}

std::uint32_t scaled_height(std::uint32_t w, std::uint32_t h, std::uint32_t width) {
  const double v = std::round(static_cast<double>(h) * (static_cast<double>(width) / static_cast<double>(w)));
  const double clamped = std::clamp(v, 0.0, 4294967295.0);
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
}

Result<std::pair<std::uint32_t, std::uint32_t>> screen_size_for_width(std::uint32_t max_width) {
  auto cap = open_screen_capturer();
  if (!cap) return std::move(cap).error();
  auto frame = (*cap)->capture();
  if (!frame) return std::move(frame).error();
  const std::uint32_t w = frame->width, h = frame->height;
  if (max_width < w) return std::pair{max_width, scaled_height(w, h, max_width)};
  return std::pair{w, h};
}

}  // namespace ks
