/*
 * Builds the welcome message for a session and queues it on the session's outgoing messages. It
 * reads the server id and name under the config lock, then adds the platform, version, current
 * volume, a hardware address, any input warning, the desktop and the feature list. In dry-run mode
 * the volume comes from the stored value under its own mutex; otherwise it is read on the blocking
 * pool, and a failed read leaves it unset.
 */
#include "dispatch/welcome.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "input/status_texts.hpp"
#include "linux/desktop.hpp"
#include "linux/media.hpp"
#include "runtime/blocking_pool.hpp"
#include "screen/x11_capture.hpp"
#include "server/session.hpp"
#include "state/state.hpp"

namespace ks {

std::vector<std::string> capabilities(bool screen_readable, bool shell_allowed) {
  std::vector<std::string> caps = {"input", "media", "power", "focus", "macros", "apps", "clipboard"};
  if (screen_readable) {
    caps.emplace_back("screen");
    caps.emplace_back("screen2");
  }
  if (shell_allowed) caps.emplace_back("macro_shell");
  return caps;
}

std::string format_mac(const std::array<std::uint8_t, 6>& b) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::optional<std::string> hardware_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> physical;
  std::optional<std::string> other;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Only link-layer entries carry a hardware address. Loopback is skipped and only 6-byte
    // addresses are kept, so an interface with any other address length is ignored.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::array<std::uint8_t, 6> bytes{};
    std::copy_n(ll->sll_addr, 6, bytes.begin());
    // An all-zero address counts as no address at all.
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) continue;
    std::error_code ec;
    // An interface with a device directory under /sys/class/net counts as physical. The first
    // address of each kind wins, and an error from the check counts as no device.
    const bool has_device = std::filesystem::exists(std::filesystem::path("/sys/class/net") / ifa->ifa_name / "device", ec);
    auto& slot = has_device ? physical : other;
    if (!slot) slot = format_mac(bytes);
  }
  ::freeifaddrs(list);
  return physical ? physical : other;
}

boost::asio::awaitable<void> send_welcome(Session& s) {
  ServerState& st = *s.state;
  ServerMsg::Welcome w;
  {
    std::lock_guard lock(st.config_mutex);
    w.server_id = st.config.server_id;
    w.server_name = st.config.name;
  }
  w.os = "linux";
  w.ver = KESTROWN_VERSION;
  if (st.dry_run) {
    std::lock_guard lock(st.dry_run_volume_mutex);
    w.volume = st.dry_run_volume;
  } else {
    auto level = co_await run_blocking("get_volume", [] { return get_volume(); });
    // Index 0 holds the level. Any other result leaves the volume unset rather than failing the
    // welcome.
    if (level.index() == 0) w.volume = std::get<0>(level);
  }
  w.mac = hardware_address();
  if (auto notice = input_notice()) w.input_warning = "This computer cannot inject input: " + *notice;
  w.desktop = detect_desktop();
  w.caps = capabilities(screen_view_supported(), st.allow_shell);
  co_await queue_message(s.outgoing, std::move(w));
}

}  // namespace ks
