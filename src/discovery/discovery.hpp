#pragma once
// discovery/: the mDNS responder that lets phones find this computer.
//
// Starting the mDNS advertisement at start-up, with its address watcher.

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "discovery/mdns_zone.hpp"
#include "error.hpp"

namespace ks::discovery {

// The reachable IPv4 addresses, best first, the global and unique-local IPv6 ones, then the
// AWDL link-local address when there is one.
std::vector<IpAddress> advertised_addresses();

// This machine's host name as UTF-8 (invalid bytes as U+FFFD); none when it cannot be read.
std::optional<std::string> system_host_name();

// Registers the record and starts the "mdns-address-watch" thread; returns after the registration.
Status start_discovery(const Config& config);

}  // namespace ks::discovery
