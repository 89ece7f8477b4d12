/*
 * Decides whether a WebSocket's Origin may connect by cutting the host from the origin and from
 * the Host header, lowercasing both without their ports, and requiring them equal and an IP
 * literal, localhost or a .local name.
 */
#include "server/origin.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace ks {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; empty when malformed.
std::string host_of(std::string_view authority) {
  // Example: "[FE80::1]:8080" gives "[fe80::1]", brackets kept; "[::1]x" is malformed.
  if (authority.starts_with('[')) {
    const auto end = authority.find(']');
    if (end == std::string_view::npos) return {};
    const auto rest = authority.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    return lower(authority.substr(0, end + 1));
  }
  const auto colon = authority.find(':');
  // A second colon means an unbracketed IPv6 address, refused; "Host:80" gives "host".
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) return {};
  return lower(authority.substr(0, colon));
}

bool is_ip(std::string_view host) {
  boost::system::error_code ec;
  if (host.starts_with('[') && host.ends_with(']')) {
    auto inner = std::string(host.substr(1, host.size() - 2));
    boost::asio::ip::make_address_v6(inner, ec);
    return !ec;
  }
  // Unbracketed text counts only as IPv4, matching host_of's refusal of bare IPv6.
  boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

bool trusted_host(std::string_view host) {
  if (host.empty()) return false;
  if (host == "localhost" || is_ip(host)) return true;
  const std::string_view suffix = ".local";
  // ".local" alone fails: at least one character must precede the suffix.
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header) {
  if (!origin) return true;
  const auto scheme_end = origin->find("://");
  if (scheme_end == std::string_view::npos) return false;  // "null" and other opaque origins
  auto authority = origin->substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string from = host_of(authority);
  const std::string to = host_of(host_header);
  // An empty host from malformed input on either side never matches.
  return !from.empty() && from == to && trusted_host(from);
}

}  // namespace ks
