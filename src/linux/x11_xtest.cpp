/*
 * Injects input as XTest FakeInput requests on a connection opened by connect_xtest, which finds
 * the root window of the screen DISPLAY names and checks the extension's version before handing
 * the backend out. apply maps each event to button, key or motion requests. Every request is
 * flushed at once with no reply awaited, and every 256 sends the queued events, where errors of
 * these unchecked requests land, are freed. Scrolling builds up in two double remainders and is
 * sent as whole button clicks, at most 12 per axis per event.
 */
#include "linux/x11_xtest.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "input/key_names.hpp"
#include "input/key_strokes.hpp"

namespace ks {
namespace {

constexpr std::uint8_t kShiftKeycode = 50;
constexpr int kMaxNotches = 12;
// Errors for unchecked requests queue up as events; clear them now and then.
// Every flush already reads what the server has sent, so the queue is cleared
// without reading the socket again.
constexpr unsigned kDrainEvery = 256;

std::uint8_t x_button(MouseButton b) {
  switch (b) {
    case MouseButton::L: return 1;
    case MouseButton::M: return 2;
    case MouseButton::R: return 3;
  }
  // Reached only for a value outside the three named buttons, which then clicks button 1.
  return 1;
}

// Clamps to the 16-bit coordinate range: 40000 becomes 32767, and -40000 becomes -32768.
std::int16_t to_i16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX)); }

// Takes the whole notches out of a remainder, at most 12 either way.
int take_notches(double& remainder) {
  // trunc rounds toward zero, so the remainder keeps its sign: 2.7 takes 2 and leaves 0.7, while
  // 20 takes 12 and leaves 8 for the next scroll.
  double whole = std::clamp(std::trunc(remainder), double(-kMaxNotches), double(kMaxNotches));
  remainder -= whole;
  return static_cast<int>(whole);
}

}  // namespace

std::string xcb_connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection to the X server failed or broke";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server lacks an extension this request needs";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory for the X connection";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a file descriptor to the X server failed";
    default: return "X connection error " + std::to_string(code);
  }
}

std::uint8_t x_keycode(std::uint16_t linux_code) {
  // Linux code 30 gives X keycode 38; any code past 247 gives 255.
  return static_cast<std::uint8_t>(std::min<unsigned>(linux_code + 8u, 255u));
}

XTestBackend::XTestBackend(xcb_connection_t* connection, std::uint32_t root) : connection_(connection), root_(root) {}

XTestBackend::~XTestBackend() { xcb_disconnect(connection_); }

Status XTestBackend::fake_input(std::uint8_t type, std::uint8_t detail, std::int16_t root_x, std::int16_t root_y) {
  xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, root_x, root_y, 0);
  // A flush that writes nothing, or a connection already in error, ends the send, described by the
  // connection's error code.
  if (xcb_flush(connection_) <= 0 || xcb_connection_has_error(connection_)) {
    return Error(xcb_connection_error_text(xcb_connection_has_error(connection_)));
  }
  if (++sent_since_drain_ >= kDrainEvery) {
    sent_since_drain_ = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(connection_)) std::free(e);
  }
  return {};
}

Status XTestBackend::click(std::uint8_t button) {
  if (Status s = fake_input(kXButtonPress, button); !s) return s;
  return fake_input(kXButtonRelease, button);
}

Status XTestBackend::scroll(std::int32_t dx, std::int32_t dy) {
  scroll_x_ += dx;
  scroll_y_ += dy;
  // Taken before sending, so notches lost to a failure are not sent again.
  int down = take_notches(scroll_y_);
  int right = take_notches(scroll_x_);
  for (int i = 0; i < std::abs(down); ++i) {
    // Positive dy clicks button 5 and negative dy button 4; positive dx clicks 7 and negative dx
    // 6. Each notch is a full press and release.
    if (Status s = click(down > 0 ? 5 : 4); !s) return s;
  }
  for (int i = 0; i < std::abs(right); ++i) {
    if (Status s = click(right > 0 ? 7 : 6); !s) return s;
  }
  return {};
}

Status XTestBackend::key_with_modifiers(const std::vector<std::uint16_t>& modifiers, std::uint16_t key) {
  for (auto m : modifiers) {
    if (Status s = fake_input(kXKeyPress, x_keycode(m)); !s) return s;
  }
  Status result = fake_input(kXKeyPress, x_keycode(key));
  if (result) result = fake_input(kXKeyRelease, x_keycode(key));
  // Modifiers are released in reverse order even after a failed key, and their failures are not
  // reported.
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) (void)fake_input(kXKeyRelease, x_keycode(*it));
  return result;
}

Status XTestBackend::apply(const InputEvent& event) {
  const auto& v = event.value;
  // Detail 1 asks XTest for relative motion, so the clamped dx and dy move the pointer from where
  // it is.
  if (auto* e = std::get_if<InputEvent::MoveRel>(&v)) return fake_input(kXMotionNotify, 1, to_i16(e->dx), to_i16(e->dy));
  if (std::holds_alternative<InputEvent::MoveAbs>(v)) return {};
  if (auto* e = std::get_if<InputEvent::Scroll>(&v)) return scroll(e->dx, e->dy);
  if (auto* e = std::get_if<InputEvent::Click>(&v)) return click(x_button(e->btn));
  if (auto* e = std::get_if<InputEvent::ButtonDir>(&v)) {
    return fake_input(e->dir == ButtonDirection::Down ? kXButtonPress : kXButtonRelease, x_button(e->btn));
  }
  const auto press = [this](const std::vector<KeyCode>& mods, KeyCode key) { return key_with_modifiers(mods, key); };
  if (auto* e = std::get_if<InputEvent::Text>(&v)) return type_text(e->text, press);
  // std::get assumes Combo is the only alternative left once every other alternative has been
  // checked above.
  const auto& combo = std::get<InputEvent::Combo>(v);
  return press_combo(combo.key, combo.mods, press);
}

Result<std::unique_ptr<XTestBackend>> connect_xtest() {
  int screen_number = 0;
  // A null display name makes xcb read DISPLAY, and screen_number receives the screen it names.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns a connection object even on failure, so the object is checked and then
  // disconnected.
  if (int err = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Error(xcb_connection_error_text(err)).context("connecting to the X server");
  }
  auto backend_root = [&]() -> std::optional<std::uint32_t> {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks the screens to the one DISPLAY named; a number past the last screen is reported as an
    // invalid screen.
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
      if (i == screen_number) return it.data->root;
    }
    return std::nullopt;
  }();
  if (!backend_root) {
    xcb_disconnect(c);
    return Error(xcb_connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)).context("connecting to the X server");
  }
  // The backend is made before the extension checks, so every failing return below disconnects
  // through its destructor.
  auto backend = std::make_unique<XTestBackend>(c, *backend_root);

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) {
    std::string cause = xcb_connection_has_error(c) ? xcb_connection_error_text(xcb_connection_has_error(c))
                                                     : "the X server does not offer the XTEST extension";
    return Error(cause).context("asking for XTest");
  }
  xcb_generic_error_t* error = nullptr;
  // Waits for the reply to a version request. A reply means the extension works, an X error is
  // reported by its code, and neither means the connection broke.
  xcb_test_get_version_reply_t* reply = xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), &error);
  if (reply) {
    std::free(reply);
    return backend;
  }
  if (error) {
    std::string cause = "X error " + std::to_string(error->error_code);
    std::free(error);
    return Error(cause).context("this X server has no XTest extension");
  }
  return Error(xcb_connection_error_text(xcb_connection_has_error(c))).context("asking for XTest");
}

}  // namespace ks
