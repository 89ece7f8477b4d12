/*
 * Decides which IPv4 addresses of this computer to offer a phone. It drops unusable addresses and
 * interfaces whose names mark them virtual, and puts first the address the outbound route uses.
 * choose_reachable takes the probe and the enumeration as inputs, logs the outcome and passes the
 * list's text to an AddressReport. reachable_ipv4_addrs feeds it live data and one report shared
 * by the whole process. primary_address reduces the choice to one host string.
 */
#include "netiface/reachable.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "netiface/reachable_ipv6.hpp"

namespace ks::netiface {

using boost::asio::ip::address_v4;

namespace {

constexpr const char* kTarget = "kestrown_server::netiface";

// Only ASCII letters change, so other bytes are compared as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A function-local static, made on first use and shared by every caller in the process, so
// repeated lookups announce one list only once.
AddressReport& process_report() {
  static AddressReport report;  // last_reported_addresses
  return report;
}

}  // namespace

std::string ReachableInterface::text() const { return fmt::format("{} ({})", ip.to_string(), name); }

bool is_usable_ipv4(const address_v4& ip) {
  auto b = ip.to_bytes();
  if (ip.to_uint() == 0 || ip.to_uint() == 0xFFFFFFFFu) return false;
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  return true;
}

bool is_virtual_interface(const std::string& name) {
  std::string lower = ascii_lower(name);
  for (const char* p : VIRTUAL_PREFIXES)
    if (lower.starts_with(p)) return true;
  for (const char* s : VIRTUAL_SUBSTRINGS)
    if (lower.find(s) != std::string::npos) return true;
  return false;
}

void AddressReport::report(const std::string& address_text) {
  // Held across the event so that overlapping callers announce one change once.
  std::lock_guard lock(mutex_);
  if (last_ && *last_ == address_text) return;
  log::info(kTarget, "reachable addresses: {}", address_text);
  last_ = address_text;
}

std::vector<address_v4> choose_reachable(std::optional<address_v4> probe,
                                         const Result<std::vector<InterfaceEntry>>& enumeration,
                                         AddressReport& report) {
  // A probe that is itself unusable, such as a loopback address, is treated as no probe at all.
  if (probe && !is_usable_ipv4(*probe)) probe.reset();

  static const std::vector<InterfaceEntry> kNone;
  if (!enumeration.ok())
    log::warn(kTarget, "could not enumerate network interfaces: {}", enumeration.error().full());
  // A failed enumeration is logged and treated as an empty listing, so only the probe fallback can
  // still give an address.
  const auto& entries = enumeration.ok() ? enumeration.value() : kNone;

  std::vector<ReachableInterface> kept;
  std::vector<std::string> dropped;
  for (const auto& e : entries) {
    if (!e.addr.is_v4() || !is_usable_ipv4(e.addr.to_v4())) continue;
    if (is_virtual_interface(e.name)) {
      dropped.push_back(fmt::format("{} ({}), virtual", e.name, e.addr.to_v4().to_string()));
      continue;
    }
    kept.push_back({e.name, e.addr.to_v4()});
  }
  if (probe)
    std::stable_partition(kept.begin(), kept.end(), [&](const ReachableInterface& r) { return r.ip == *probe; });

  if (!dropped.empty())
    log::debug(kTarget, "ignoring addresses a phone cannot reach: {}", fmt::join(dropped, ", "));

  std::string text;
  for (const auto& r : kept) {
    if (!text.empty()) text += ", ";
    text += r.text();
  }
  // The report receives "none" when nothing is kept, even if the fallback below returns the probe.
  report.report(text.empty() ? "none" : text);

  std::vector<address_v4> out;
  for (const auto& r : kept) out.push_back(r.ip);
  // The probe is used only when every enumerated entry was dropped.
  if (out.empty() && probe) {
    log::warn(kTarget, "no ordinary interface found; falling back to {}", probe->to_string());
    out.push_back(*probe);
  }
  return out;
}

std::vector<address_v4> reachable_ipv4_addrs() {
  auto probe = route_probe_address();
  return choose_reachable(probe, enumerate_interfaces(), process_report());
}

std::string primary_address_of(const std::vector<address_v4>& ipv4,
                               const std::vector<boost::asio::ip::address_v6>& ipv6) {
  if (!ipv4.empty()) return ipv4.front().to_string();
  // An IPv6-only network: the address mDNS offers is the one a phone can use from the QR code too.
  if (!ipv6.empty()) return "[" + ipv6.front().to_string() + "]";
  return "127.0.0.1";
}

std::string primary_address() {
  auto ipv4 = reachable_ipv4_addrs();
  if (!ipv4.empty()) return primary_address_of(ipv4, {});
  return primary_address_of(ipv4, reachable_ipv6_addrs());
}

}  // namespace ks::netiface
