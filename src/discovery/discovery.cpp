/*
 * Starts the mDNS advertisement by launching the responder, building a service record from the
 * config, the host name and the current addresses, and registering it. It then hands the responder
 * to a detached watcher thread that follows address changes. `advertised_addresses` gives the
 * first address list and is also stored in the record and passed to the watcher, so later lookups
 * read the live addresses. A failure to start the daemon, build the record or register returns
 * that error. A failure to start the thread is only logged, and the responder is then kept alive
 * with the addresses it registered.
 */
#include "discovery/discovery.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "utf8.hpp"
#include "discovery/address_watch.hpp"
#include "discovery/advertisement.hpp"
#include "discovery/log_target.hpp"
#include "logging/log.hpp"
#include "netiface/awdl.hpp"
#include "netiface/reachable.hpp"
#include "netiface/reachable_ipv6.hpp"

namespace ks::discovery {

// The order is fixed: every reachable IPv4 address, then the IPv6 ones, then the AWDL link-local
// address last when it exists.
std::vector<IpAddress> advertised_addresses() {
  std::vector<IpAddress> out;
  for (const auto& a : netiface::reachable_ipv4_addrs()) out.emplace_back(a);
  for (const auto& a : netiface::reachable_ipv6_addrs()) out.emplace_back(a);
  if (auto awdl = netiface::awdl_link_local()) out.emplace_back(*awdl);
  return out;
}

std::optional<std::string> system_host_name() {
  // Zero-filled so that the bytes after a short name are already terminators.
  char buf[HOST_NAME_MAX + 1] = {};  // a 64-byte name and its terminating zero
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // `strnlen` bounded by the buffer size keeps the length in range even when `gethostname` wrote
  // no terminator.
  return lossy_utf8(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

Status start_discovery(const Config& config) {
  auto responder = start_mdns_daemon();
  if (!responder) return std::move(responder).error();
  auto service = make_advertised_service(config.name, config.port, config.server_id, system_host_name());
  auto addresses = advertised_addresses();
  auto record = build_service_info(service, addresses);
  if (!record) return std::move(record).error();
  // The record keeps the function rather than a snapshot, so conflict checks can ask which
  // addresses this machine holds at the time they run.
  record->addresses_now = advertised_addresses;
  // Registration runs only after the record was built; its error gets a context naming the step.
  if (auto s = (*responder)->register_service(*record); !s) return std::move(s).error().context("registering mDNS service");
  log::event(log::Level::Info, kTarget, fmt::format("advertising on mDNS ({})", kServiceType),
             {{"name", service.instance_name}, {"port", std::to_string(service.port)},
              {"addresses", join_addresses(addresses)}});
  // Shared so that the responder stays alive (and keeps answering) when no watcher can take it.
  auto held = std::make_shared<std::unique_ptr<MdnsResponder>>(std::move(*responder));
  // The `std::thread` constructor throws `std::system_error` when no thread can be created; that
  // is the only case the catch handles.
  try {
    // The lambda takes a copy of the shared pointer, so the responder lives as long as either this
    // function or the thread holds it. It is `mutable` so that the copied service and addresses
    // can be moved into the watcher.
    std::thread watcher([held, service, addresses]() mutable {
      // The kernel keeps 15 characters of a thread name and refuses a longer one.
      if (int e = ::pthread_setname_np(::pthread_self(), "mdns-addr-watch"); e != 0)
        log::warn(kTarget, "the address watcher keeps its thread unnamed: {}", Error::os(e).message());
      // Moves the responder out of the shared holder, so from here the watcher alone owns it.
      watch_mdns_addresses(std::move(*held), std::move(service), std::move(addresses), advertised_addresses);
    });
    // Detached, so `start_discovery` returns at once and never joins the watcher.
    watcher.detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "address watcher not started ({}); a network change will silence mDNS",
              Error::os(e.code().value()).message());
    // A function-local static copy keeps the shared responder alive after `held` goes out of
    // scope, so it keeps answering with the addresses it registered.
    static auto unwatched = held;
  }
  return {};
}

}  // namespace ks::discovery
