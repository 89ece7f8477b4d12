#pragma once
// Input through the desktop's RemoteDesktop portal on the session bus, for desktops
// where neither /dev/uinput nor XTEST serves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "input/input_backend.hpp"

namespace ks {

struct PortalBus;

class PortalBackend final : public InputBackend {
 public:
  PortalBackend(std::shared_ptr<PortalBus> bus, std::string session_handle);
  ~PortalBackend() override;
  PortalBackend(const PortalBackend&) = delete;
  PortalBackend& operator=(const PortalBackend&) = delete;

  Status apply(const InputEvent& event) override;
  std::optional<std::string> shutdown() override { return std::nullopt; }

  // State 1 is pressed, 0 released. Each waits for the portal's reply.
  Status notify_keyboard_keycode(std::int32_t keycode, std::uint32_t state);
  Status notify_pointer_button(std::int32_t button, std::uint32_t state);
  Status notify_pointer_motion(double dx, double dy);
  // Wheel steps; axis 0 is vertical (steps > 0 down), 1 horizontal (steps > 0 right).
  Status notify_pointer_axis_discrete(std::uint32_t axis, std::int32_t steps);

  const std::string& session_handle() const { return session_; }

 private:
  template <class A, class B>
  Status notify(const char* method, A a, B b);
  Status click(std::int32_t button);
  Status scroll(std::int32_t dx, std::int32_t dy);
  Status key_with_modifiers(const std::vector<std::uint16_t>& modifiers, std::uint16_t key);

  std::shared_ptr<PortalBus> bus_;
  std::string session_;
};

// How long each request may go unanswered; tests shorten them.
struct PortalWaits {
  std::chrono::seconds session{8};
  std::chrono::seconds devices{8};
  std::chrono::seconds allow{90};
};

// Opens a remote-desktop session; may show the desktop's permission dialog.
Result<std::unique_ptr<PortalBackend>> open_portal_session(const PortalWaits& waits = {});

}  // namespace ks
