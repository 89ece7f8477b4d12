/*
 * Opens its own XCB connection, maps an override-redirect window the size of the root screen,
 * gives it the focus and parks the pointer at 100,100. Tests then read the pointer's root position
 * or drain key and button events from that window as strings. sync() makes a round trip so each
 * earlier request has reached the server before the next step.
 */
#pragma once
// A separate X client for tests: a full-screen window of its own that takes the
// focus and records the key and button events it receives.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ks::testing {

class XWatcher {
 public:
  explicit XWatcher(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // Values follow the mask's bit order: override-redirect set to 1, then the key and button
    // event mask.
    uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    // The window is viewable before focus is set, as X requires for SetInputFocus.
    sync();
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    warp(100, 100);
  }
  ~XWatcher() { xcb_disconnect(c_); }
  XWatcher(const XWatcher&) = delete;
  XWatcher& operator=(const XWatcher&) = delete;

  bool ok() const { return !xcb_connection_has_error(c_); }

  void warp(int16_t x, int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

  std::pair<int, int> pointer() {
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
    std::pair<int, int> at{r->root_x, r->root_y};
    std::free(r);
    return at;
  }

  // Waits until `count` events have come (or two seconds passed), then a little
  // longer to catch any extra ones; returns them as "KeyPress 50", "ButtonRelease 3", ...
  std::vector<std::string> events(std::size_t count) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto settle = std::chrono::steady_clock::time_point::max();
    // Ends at the two-second deadline or 100 ms after count events are in, so extras still appear
    // and fail the caller's comparison.
    while (std::chrono::steady_clock::now() < std::min(deadline, settle)) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      // Masking the top bit also counts events sent by other clients. Button events share the key
      // event's layout, so one cast reads detail for all four.
      switch (e->response_type & 0x7f) {
        case XCB_KEY_PRESS: out.push_back(fmt::format("KeyPress {}", k->detail)); break;
        case XCB_KEY_RELEASE: out.push_back(fmt::format("KeyRelease {}", k->detail)); break;
        case XCB_BUTTON_PRESS: out.push_back(fmt::format("ButtonPress {}", k->detail)); break;
        case XCB_BUTTON_RELEASE: out.push_back(fmt::format("ButtonRelease {}", k->detail)); break;
        default: break;
      }
      std::free(e);
      if (out.size() >= count && settle == std::chrono::steady_clock::time_point::max()) {
        settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
    }
    return out;
  }

 private:
  // Any request with a reply forces a round trip; the reply is only freed.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t window_;
};

}  // namespace ks::testing
