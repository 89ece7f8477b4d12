/*
 * Picks the input backend by trying roads in a fixed order and returning the first that opens. The
 * order is uinput when it is already writable, XTest on a plain X session, the desktop portal
 * under any graphical session, the uinput permission step, and XTest through XWayland. Each
 * success records its description, and each failure is logged before the next road is tried.
 * open_input_backend wraps this so that callers always get a backend.
 */
#include "linux/backend_choice.hpp"

#include <cstdlib>

#include "input/counting_backend.hpp"
#include "input/status_texts.hpp"
#include "linux/permission_step.hpp"
#include "linux/portal.hpp"
#include "linux/uinput_access.hpp"
#include "linux/uinput_backend.hpp"
#include "linux/x11_xtest.hpp"
#include "logging/log.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server::linux";
// The fallback is the injector's own news.
constexpr const char* kInputTarget = "kestrown_server::input";
constexpr const char* kUinputRoad = "a virtual device in the kernel (/dev/uinput)";

// Set, even to an empty value.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::unique_ptr<InputBackend> uinput_road(UinputDevice device) {
  record_input_backend(kUinputRoad);
  return std::make_unique<UinputBackend>(std::move(device));
}

}  // namespace

Result<std::unique_ptr<InputBackend>> choose_input_backend(UinputSys& uinput) {
  // Presence, not content, decides here: a WAYLAND_DISPLAY set to an empty string still counts as
  // Wayland.
  const bool wayland = env_present("WAYLAND_DISPLAY");
  const bool x_display = env_present("DISPLAY");

  if (uinput_writable(uinput)) {
    auto device = create_uinput_device(uinput);
    if (device) return uinput_road(std::move(device.value()));
    log::warn(kTarget, "uinput was reachable but failed ({}); trying the portal", device.error().full());
  }

  // XTest comes this early only when no Wayland display is set. Under Wayland it is held back to
  // the end, where it reaches only XWayland windows.
  if (x_display && !wayland) {
    auto xtest = connect_xtest();
    if (xtest) {
      record_input_backend("XTest on the X server");
      return std::unique_ptr<InputBackend>(std::move(xtest.value()));
    }
    log::warn(kTarget, "XTest unavailable ({}); trying the portal", xtest.error().full());
  }

  std::optional<Error> portal_error;
  if (wayland || x_display) {
    auto portal = open_portal_session();
    if (portal) {
      record_input_backend("the desktop's RemoteDesktop portal");
      return std::unique_ptr<InputBackend>(std::move(portal.value()));
    }
    log::warn(kTarget, "the desktop portal did not grant input ({})", portal.error().full());
    // The portal's error is kept so that the final failure explains it instead of giving only the
    // headless message.
    portal_error = std::move(portal).error();
  }

  // When the permission step reports success but the device still cannot be created, the search
  // ends with the log-out advice and XWayland is not tried.
  if (offer_uinput_setup()) {
    auto device = create_uinput_device(uinput);
    if (device) return uinput_road(std::move(device.value()));
    return Error("the permission is in place; log out and back in for it to take effect");
  }

  if (wayland && x_display) {
    if (auto xtest = connect_xtest()) {
      record_input_backend("XTest through XWayland, only older X11 windows will respond, native Wayland windows will not");
      set_input_notice(
          "This desktop would not grant input, so Kestrown is reaching the screen through XWayland: the cursor moves "
          "over older X11 windows and not over native ones. Restart the server on the computer to be offered the "
          "permanent fix again.");
      return std::unique_ptr<InputBackend>(std::move(xtest.value()));
    }
  }

  if (portal_error) {
    // The hint about restarting for the kernel road is added only when /dev/uinput exists.
    if (!uinput_present(uinput))
      return std::move(*portal_error).context("this desktop refused or never answered");
    return std::move(*portal_error)
        .context("this desktop refused or never answered. Restarting the server offers the kernel road instead, "
                 "which needs no desktop cooperation");
  }
  return Error(
      "no graphical session and no /dev/uinput access. Run `kestrown-server --grant-uinput` once for headless use");
}

std::unique_ptr<InputBackend> open_input_backend(bool dry_run) {
  if (dry_run) {
    record_input_backend("nothing, dry-run counts events instead of injecting them");
    return std::make_unique<CountingBackend>();
  }
  auto chosen = choose_input_backend();
  if (chosen) return std::move(chosen.value());
  std::string chain = chosen.error().full();
  // The whole error chain becomes the user-visible notice, and the recorded description says the
  // cursor will not move.
  set_input_notice(chain);
  log::error(kInputTarget, "input backend unavailable ({}); falling back to dry-run", chain);
  record_input_backend("nothing, the cursor will not move");
  return std::make_unique<CountingBackend>();
}

}  // namespace ks
