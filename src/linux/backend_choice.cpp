#include "linux/backend_choice.hpp"

#include <cstdlib>

#include "input/status_texts.hpp"
#include "linux/portal.hpp"
#include "linux/setup.hpp"
#include "logging/log.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server::linux";

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

Result<std::unique_ptr<InputBackend>> choose_input_backend() {
  const bool wayland = env_present("WAYLAND_DISPLAY");
  const bool x_display = env_present("DISPLAY");

  std::optional<Error> portal_error;
  if (wayland || x_display) {
    auto portal = open_portal_session();
    if (portal) {
      record_input_backend("the desktop's RemoteDesktop portal");
      return portal;
    }
    log::warn(kTarget, "the desktop portal did not grant input ({})", portal.error().full());
    portal_error = std::move(portal).error();
  }

  offer_uinput_setup();

  if (portal_error) {
    return std::move(*portal_error)
        .context("this desktop refused or never answered. Restarting the server offers the kernel road instead, "
                 "which needs no desktop cooperation");
  }
  return Error(
      "no graphical session and no /dev/uinput access. Run `kestrown-server --grant-uinput` once for headless use");
}

}  // namespace ks
