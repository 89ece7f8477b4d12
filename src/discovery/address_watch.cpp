/*
 * Keeps the mDNS advertisement in step with this computer's addresses: run sleeps and calls check
 * forever, check picks a reason to rebuild, and rebuild hands the old responder over and registers
 * the record on a freshly started one. Clocks, sleeps, address lists and daemon starts all come
 * through WatchDeps.
 */
#include "discovery/address_watch.hpp"

#include <thread>

#include "discovery/log_target.hpp"
#include "logging/log.hpp"

namespace ks::discovery {

// deps_ is declared before last_rebuild_, so it is already set when deps_.now() runs; the first
// periodic refresh comes 600 s after construction.
AddressWatcher::AddressWatcher(std::unique_ptr<MdnsResponder> responder, AdvertisedService service,
                               std::vector<IpAddress> advertised, WatchDeps deps)
    : responder_(std::move(responder)),
      service_(std::move(service)),
      advertised_(std::move(advertised)),
      deps_(std::move(deps)),
      last_rebuild_(deps_.now()) {}

CheckOutcome AddressWatcher::check() {
  auto fresh = deps_.addresses();
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(deps_.now() - last_rebuild_);
  // An empty list keeps the current responder and sets gone_, so the next non-empty list rebuilds
  // even when it matches the advertised one.
  if (fresh.empty()) {
    // The record stays as it is; the next list decides.
    gone_ = true;
    return NetworkGone{};
  }
  const char* reason = nullptr;
  // Reasons in order: a return of the network, then any difference in the list, order included,
  // then 600 s since the last rebuild.
  if (gone_) reason = "the network came back";
  else if (fresh != advertised_) reason = "this computer moved";
  else if (elapsed >= kRefreshAfter) reason = "periodic refresh";
  if (!reason) {
    gone_ = false;
    return StillAdvertising{};
  }
  // On failure advertised_, last_rebuild_ and gone_ stay as they were, so the next check finds the
  // same reason and tries again.
  if (auto s = rebuild(fresh); !s) {
    log::warn(kTarget, "mDNS rebuild failed (will retry): {}", s.error().full());
    return RebuildFailed{std::move(s).error()};
  }
  Rebuilt done{reason, join_addresses(advertised_), join_addresses(fresh)};
  log::event(log::Level::Info, kTarget, "rebuilt the mDNS responder",
             {{"reason", done.reason}, {"from", done.from}, {"to", done.to}});
  advertised_ = std::move(fresh);
  last_rebuild_ = deps_.now();
  gone_ = false;
  return done;
}

Status AddressWatcher::rebuild(const std::vector<IpAddress>& fresh) {
  auto record = build_service_info(service_, fresh);
  if (!record) return std::move(record).error();
  record->addresses_now = deps_.addresses;
  // The old responder says goodbye, on its own thread and not waited for, only to
  // what the new record drops: an unchanged record stays in the browsers' caches.
  responder_->hand_over(*record);
  deps_.sleep(kRestartPause);
  auto next = deps_.start_daemon();
  if (!next) return std::move(next).error();
  if (auto s = (*next)->register_service(*record); !s) return std::move(s).error().context("registering on the fresh daemon");
  responder_ = std::move(*next);
  return {};
}

void AddressWatcher::run() {
  for (;;) {
    deps_.sleep(kCheckInterval);
    (void)check();
  }
}

void watch_mdns_addresses(std::unique_ptr<MdnsResponder> responder, AdvertisedService service,
                          std::vector<IpAddress> advertised, std::function<std::vector<IpAddress>()> addresses) {
  WatchDeps deps{std::move(addresses), [] { return std::chrono::steady_clock::now(); },
                 [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, start_mdns_daemon};
  AddressWatcher(std::move(responder), std::move(service), std::move(advertised), std::move(deps)).run();
}

}  // namespace ks::discovery
