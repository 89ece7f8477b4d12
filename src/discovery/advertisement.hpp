#pragma once
// The DNS-SD record that lets phones find this computer, and the responder it
// is registered with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_responder.hpp"
#include "discovery/mdns_zone.hpp"
#include "error.hpp"

namespace ks::discovery {

inline constexpr const char* kServiceType = "_tovalink._tcp.local.";

// What is advertised, fixed for the life of the process.
struct AdvertisedService {
  std::string instance_name;
  std::string host_name;
  std::string server_id;
  std::string os = "linux";
  std::string ver = "0.1.0";
  uint16_t port = 1978;
};

// The computer name, with " (port N)" when the port is not the default one; the name is cut so
// that the whole fits one DNS label (63 bytes), the suffix always kept whole.
std::string make_instance_name(std::string_view name, uint16_t port);
// "{}.local." from the system host name without its trailing ".local"s, each label cut to 63 bytes;
// "tovalink.local." when unknown.
std::string make_host_name(const std::optional<std::string>& system_host_name);
AdvertisedService make_advertised_service(std::string_view name, uint16_t port, std::string server_id,
                                          const std::optional<std::string>& system_host_name);

// The record for `addresses`; with none, one that publishes each interface's own addresses.
Result<ServiceRecord> build_service_info(const AdvertisedService& service, const std::vector<IpAddress>& addresses);

// "192.168.1.20, fe80::1": dotted IPv4, compressed IPv6.
std::string join_addresses(const std::vector<IpAddress>& addresses);

// A running responder, AWDL interfaces included when it can serve them.
Result<std::unique_ptr<MdnsResponder>> start_mdns_daemon();

}  // namespace ks::discovery
