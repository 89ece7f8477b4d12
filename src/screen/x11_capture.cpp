/*
 * Grabs the root window of an X server through XCB. connect_x11_capture refuses Wayland sessions,
 * selects the DISPLAY's screen, requires 32 bits per pixel and decides whether MIT-SHM can be
 * used. capture_frame reads the current geometry on every call, then fetches pixels through the
 * shared segment or, after any shared-memory failure, through GetImage from then on. On a
 * big-endian server the bytes are reversed per pixel, so callers always see blue, green, red,
 * unused. capture_with_retry, which X11FrameSource calls, reconnects once when a capture fails.
 */
#include "screen/x11_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/shm.h>
#include <xcb/shm.h>

namespace ks {

namespace {

// Turns a protocol error reply into text that carries its code and the request's opcodes.
Error xcb_error(const xcb_generic_error_t* e) {
  return Error::format("X11 protocol error {} (major opcode {}, minor opcode {})", e->error_code,
                       e->major_code, e->minor_code);
}

// Names the codes returned by xcb_connection_has_error; an unknown code is printed as its number.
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

// Only a display on this machine can share memory with us: ":0", "unix:0" or a socket path.
bool display_is_local() {
  // With no name given, xcb_parse_display reads DISPLAY. A display name that does not parse counts
  // as remote, which turns shared memory off. The host string is allocated by xcb and freed here.
  char* host = nullptr;
  int display = 0, screen = 0;
  if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) return false;
  const bool local = host == nullptr || host[0] == '\0' || std::strcmp(host, "unix") == 0 || host[0] == '/';
  std::free(host);
  return local;
}

// The extension must be present and must also answer a version query; a null reply means it is not
// used.
bool shm_available(xcb_connection_t* conn) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  std::unique_ptr<xcb_shm_query_version_reply_t, decltype(&std::free)> v(
      xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr), &std::free);
  return v != nullptr;
}

// Makes a private segment that only this user can read and write, maps it here, then asks the X
// server to attach it and waits for the answer. On any failure nothing is returned; on the refusal
// path the local mapping is undone when seg's destructor runs.
std::shared_ptr<ShmSegment> attach_segment(xcb_connection_t* conn, std::size_t size) {
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  auto seg = std::make_shared<ShmSegment>();
  seg->addr = static_cast<std::uint8_t*>(addr);
  seg->size = size;
  seg->id = xcb_generate_id(conn);
  xcb_generic_error_t* e = xcb_request_check(conn, xcb_shm_attach_checked(conn, seg->id, id, 0));
  // A segment marked for removal lives on while it is attached, and the system frees it once both
  // sides have detached.
  shmctl(id, IPC_RMID, nullptr);  // once the X server has it (or has refused it)
  if (e) {
    std::free(e);
    return nullptr;
  }
  return seg;
}

// Reverses each 4-byte pixel in place, so big-endian 00 R G B becomes B G R 00. A trailing group
// of fewer than 4 bytes is left alone.
void to_lsb_first(std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
}

// Nothing when the segment cannot be made or the X server refuses it: the caller falls
// back to GetImage, which reports the error if the connection itself is at fault.
std::optional<CaptureFrame> capture_shm(ScreenCapturer& c, std::uint32_t w, std::uint32_t h) {
  // The segment is kept while the screen size stays the same. After a resize, the old segment is
  // detached from the server and a new one of w x 4 x h bytes is attached; 1920x1080 needs 8294400
  // bytes.
  xcb_connection_t* conn = c.conn.get();
  const std::size_t n = std::size_t{w} * 4 * h;
  if (!c.shm || c.shm->size != n) {
    if (c.shm) xcb_shm_detach(conn, c.shm->id);
    c.shm = attach_segment(conn, n);
    if (!c.shm) return std::nullopt;
  }
  // X requests carry 16-bit sizes, and the all-ones plane mask reads every plane.
  auto cookie = xcb_shm_get_image(conn, c.root, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                  0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP, c.shm->id, 0);
  xcb_generic_error_t* e = nullptr;
  std::unique_ptr<xcb_shm_get_image_reply_t, decltype(&std::free)> img(xcb_shm_get_image_reply(conn, cookie, &e),
                                                                       &std::free);
  // An error reply is simply dropped here, because a failed shared capture only returns nothing.
  std::free(e);
  // A reply of another depth, or one shorter than n bytes, counts as a failure.
  if (!img || (img->depth != 24 && img->depth != 32) || img->size < n) return std::nullopt;
  if (c.msb_first) to_lsb_first(c.shm->addr, n);
  CaptureFrame out;
  // The frame shares ownership of the segment, which keeps it mapped while the frame lives, but
  // the next capture writes into the same bytes.
  out.data = PixelBytes(std::shared_ptr<void>(c.shm, c.shm->addr), c.shm->addr, n);
  out.stride = w * 4;
  out.width = w;
  out.height = h;
  return out;
}

class X11FrameSource : public FrameSource {
 public:
  explicit X11FrameSource(ScreenCapturer c) : c_(std::move(c)) {}
  Result<CaptureFrame> capture() override { return capture_with_retry(c_); }

 private:
  ScreenCapturer c_;
};

}  // namespace

// Unmaps the segment from this process only.
ShmSegment::~ShmSegment() {
  if (addr) shmdt(addr);
}

// A set WAYLAND_DISPLAY counts as Wayland even when DISPLAY is set as well.
bool screen_view_supported() { return std::getenv("WAYLAND_DISPLAY") == nullptr; }

Error wayland_screen_error() {
  return Error(
      "this desktop runs Wayland, and Wayland does not let applications read the screen the way "
      "X11 does, screen view is not available here yet");
}

Result<std::pair<XcbConnection, int>> connect_display() {
  int screen = 0;
  // xcb_connect returns a connection object even on failure, so the error is read from that
  // object; the object is still disconnected when conn goes out of scope.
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
  // Walks the root list to the screen that DISPLAY selected; a screen number past the end of the
  // list leaves rem at 0.
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Error("the display has no such screen").context("connecting to the X server");
  const xcb_screen_t* screen = it.data;
  const unsigned depth = screen->root_depth;
  if (depth != 24 && depth != 32) {
    return Error::format("the X server runs a depth-{} root, only 24 and 32 are supported", depth);
  }
  // Looks up how many bits the server stores per pixel at the root depth. Only 32 matches the
  // 4-byte stride that every capture path assumes; a depth with no listed format leaves bpp at 0
  // and is refused.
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
  // Recorded once per connection; both capture paths swap bytes when it is set.
  out.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  out.use_shm = display_is_local() && shm_available(conn.get());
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
  // Checks the connection first, so a broken one is reported by its own error rather than as a
  // missing reply.
  if (int err = xcb_connection_has_error(conn); err != 0) {
    return Error(connection_error_text(err)).context("GetGeometry request");
  }
  xcb_generic_error_t* e = nullptr;
  // The geometry is queried on every call, so a screen resize shows up in the next frame's size.
  auto geo_cookie = xcb_get_geometry(conn, c.root);
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geo(
      xcb_get_geometry_reply(conn, geo_cookie, &e), &std::free);
  if (!geo) {
    Error err = e ? xcb_error(e) : Error(connection_error_text(xcb_connection_has_error(conn)));
    std::free(e);
    return std::move(err).context("GetGeometry reply");
  }
  const std::uint32_t w = geo->width, h = geo->height;
  // The first shared-memory failure turns shared memory off for this capturer and drops its
  // segment.
  if (c.use_shm) {
    if (auto frame = capture_shm(c, w, h)) return std::move(*frame);
    c.use_shm = false;
    c.shm.reset();
  }
  auto img_cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root, 0, 0, w, h, 0xFFFFFFFFu);
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> img(xcb_get_image_reply(conn, img_cookie, &e),
                                                                   &std::free);
  if (!img) {
    Error err = e ? xcb_error(e) : Error(connection_error_text(xcb_connection_has_error(conn)));
    std::free(e);
    return std::move(err).context("GetImage reply");
  }
  if (img->depth != 24 && img->depth != 32) return Error::format("unsupported X11 depth {}", img->depth);
  // The pixels point inside the malloc'd reply, whose ownership passes to the frame, so freeing
  // the frame frees the reply as well.
  std::uint8_t* bytes = xcb_get_image_data(img.get());
  const std::size_t n = static_cast<std::size_t>(xcb_get_image_data_length(img.get()));
  // The 32-bits-per-pixel check made at connect time makes w x 4 x h the expected byte count.
  if (n < std::size_t{w} * 4 * h) return Error("X server returned a short image");
  if (c.msb_first) to_lsb_first(bytes, n);
  CaptureFrame out;
  out.data = PixelBytes(std::unique_ptr<void, FreeDeleter>(img.release()), bytes, n);
  out.stride = w * 4;
  out.width = w;
  out.height = h;
  return out;
}

Result<CaptureFrame> capture_with_retry(ScreenCapturer& c) {
  // Retries once after reconnecting from scratch. If the reconnect itself fails, the original
  // capture error is returned. If it succeeds, the new capturer replaces the old connection and
  // segment.
  auto first = capture_frame(c);
  if (first) return first;
  auto fresh = connect_x11_capture();
  if (!fresh) return first;
  c = std::move(*fresh);
  return capture_frame(c);
}

// Keeps the aspect ratio and rounds: 1920x1080 scaled to a width of 1280 gives 1080 x 0.667 = 720.
// The result is clamped into uint32 range and is never below 1.
std::uint32_t scaled_height(std::uint32_t w, std::uint32_t h, std::uint32_t width) {
  const double v = std::round(static_cast<double>(h) * (static_cast<double>(width) / static_cast<double>(w)));
  const double clamped = std::clamp(v, 0.0, 4294967295.0);
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
}

// Opens its own capturer and grabs one frame just to learn the screen size. A screen no wider than
// max_width keeps its size; otherwise the width becomes max_width and the height follows
// scaled_height.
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
