#pragma once
// Injects through the X server's XTEST extension on a connection of its own;
// also the last resort under Wayland, through XWayland.

#include <cstdint>
#include <memory>

#include "error.hpp"
#include "input/input_backend.hpp"

struct xcb_connection_t;

namespace ks {

inline constexpr std::uint8_t kXKeyPress = 2, kXKeyRelease = 3, kXButtonPress = 4, kXButtonRelease = 5,
                              kXMotionNotify = 6;

// The X keycode of a Linux key code on an evdev keymap: +8, at most 255.
std::uint8_t x_keycode(std::uint16_t linux_code);

class XTestBackend final : public InputBackend {
 public:
  XTestBackend(xcb_connection_t* connection, std::uint32_t root);
  ~XTestBackend() override;
  XTestBackend(const XTestBackend&) = delete;
  XTestBackend& operator=(const XTestBackend&) = delete;

  Status apply(const InputEvent& event) override;
  std::optional<std::string> shutdown() override { return std::nullopt; }

  // Sends one FakeInput and flushes; no reply is awaited and X errors are discarded.
  Status fake_input(std::uint8_t type, std::uint8_t detail, std::int16_t root_x = 0, std::int16_t root_y = 0);

 private:
  Status scroll(std::int32_t dx, std::int32_t dy);
  Status click(std::uint8_t button);
  Status key_with_modifiers(const std::vector<std::uint16_t>& modifiers, std::uint16_t key);

  xcb_connection_t* connection_;
  std::uint32_t root_;
  double scroll_x_ = 0;
  double scroll_y_ = 0;
  unsigned sent_since_drain_ = 0;
};

// Connects to the display named by DISPLAY and checks for XTEST.
Result<std::unique_ptr<XTestBackend>> connect_xtest();

// The X client's description of a broken connection.
std::string xcb_connection_error_text(int code);

}  // namespace ks
