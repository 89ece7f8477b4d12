/*
 * Turns the computer name, port and host name into the advertised service, builds its DNS-SD
 * record with TXT keys proto, os, ver and id, and starts the responder it is registered with.
 */
#include "discovery/advertisement.hpp"

#include "discovery/dns_label.hpp"
#include "discovery/log_target.hpp"
#include "logging/log.hpp"

namespace ks::discovery {

std::string make_instance_name(std::string_view name, uint16_t port) {
  // Port 1978 gets no suffix; "Desk" on port 2000 gives "Desk (port 2000)".
  const std::string suffix = port == 1978 ? std::string() : fmt::format(" (port {})", port);
  return fit_label(name, suffix);
}

std::string make_host_name(const std::optional<std::string>& system_host_name) {
  if (!system_host_name) return "tovalink.local.";
  std::string_view host = *system_host_name;
  constexpr std::string_view kLocal = ".local";
  // Strips every trailing ".local": "box.local.local" becomes "box".
  while (host.size() >= kLocal.size() && host.substr(host.size() - kLocal.size()) == kLocal)
    host.remove_suffix(kLocal.size());
  // Linux allows 64 bytes, one label of a DNS name holds 63.
  std::string labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    // For the last label dot is npos and substr clamps the length to the end, so "a.b" gives
    // "a.b.local.".
    labels += fit_label(host.substr(start, dot - start), "");
    if (dot == std::string_view::npos) break;
    labels += '.';
    start = dot + 1;
  }
  return fmt::format("{}.local.", labels);
}

AdvertisedService make_advertised_service(std::string_view name, uint16_t port, std::string server_id,
                                          const std::optional<std::string>& system_host_name) {
  AdvertisedService s;
  s.instance_name = make_instance_name(name, port);
  s.host_name = make_host_name(system_host_name);
  s.server_id = std::move(server_id);
  s.port = port;
  return s;
}

Result<ServiceRecord> build_service_info(const AdvertisedService& service, const std::vector<IpAddress>& addresses) {
  TxtPairs txt{{"proto", "1"}, {"os", service.os}, {"ver", service.ver}, {"id", service.server_id}};
  // The empty case still builds a record; enable_auto_addresses is applied only once that
  // succeeds.
  if (addresses.empty())
    log::warn(kTarget, "no reachable address to advertise; falling back to auto-detection");
  auto record = make_service_record(kServiceType, service.instance_name, service.host_name, addresses,
                                    service.port, std::move(txt));
  if (!record) return std::move(record).error().context("building service info");
  if (addresses.empty()) enable_auto_addresses(*record);
  return record;
}

std::string join_addresses(const std::vector<IpAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    // The separator goes only between entries; an empty list gives "".
    if (!out.empty()) out += ", ";
    out += a.to_string();
  }
  return out;
}

Result<std::unique_ptr<MdnsResponder>> start_mdns_daemon() {
  auto responder = start_socket_responder();
  if (!responder) return std::move(responder).error().context("starting mDNS daemon");
  // A failed AWDL switch is only logged, and the responder is still returned.
  if (auto s = (*responder)->include_awdl(true); !s)
    log::warn(kTarget, "mDNS will not answer over AWDL (awdl0): {}", s.error().full());
  return responder;
}

}  // namespace ks::discovery
