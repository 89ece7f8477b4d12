#pragma once
// The "mdns-address-watch" thread: every 10 s it compares the addresses a phone
// can reach with those advertised and rebuilds the responder when this computer
// moved, when the network came back, or every 10 minutes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "discovery/advertisement.hpp"
#include "discovery/mdns_responder.hpp"

namespace ks::discovery {

inline constexpr std::chrono::seconds kCheckInterval{10};
inline constexpr std::chrono::seconds kRefreshAfter{600};
inline constexpr std::chrono::milliseconds kRestartPause{250};

// What the watcher reaches of the world, replaceable so its decisions can be tried.
struct WatchDeps {
  std::function<std::vector<IpAddress>()> addresses;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Result<std::unique_ptr<MdnsResponder>>()> start_daemon;
};

struct StillAdvertising {};
struct NetworkGone {};
struct Rebuilt {
  std::string reason, from, to;
};
struct RebuildFailed {
  Error error;
};
using CheckOutcome = std::variant<StillAdvertising, NetworkGone, Rebuilt, RebuildFailed>;

class AddressWatcher {
 public:
  AddressWatcher(std::unique_ptr<MdnsResponder> responder, AdvertisedService service,
                 std::vector<IpAddress> advertised, WatchDeps deps);

  // One check (what follows each 10 s sleep), with its log line.
  CheckOutcome check();
  [[noreturn]] void run();

  const std::vector<IpAddress>& advertised() const { return advertised_; }

 private:
  Status rebuild(const std::vector<IpAddress>& fresh);

  std::unique_ptr<MdnsResponder> responder_;
  AdvertisedService service_;
  std::vector<IpAddress> advertised_;
  WatchDeps deps_;
  std::chrono::steady_clock::time_point last_rebuild_;
  bool gone_ = false;
};

// The thread's body with the real clock, sleeps, responder and `addresses`.
[[noreturn]] void watch_mdns_addresses(std::unique_ptr<MdnsResponder> responder, AdvertisedService service,
                                       std::vector<IpAddress> advertised,
                                       std::function<std::vector<IpAddress>()> addresses);

}  // namespace ks::discovery
