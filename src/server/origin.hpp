#pragma once
// Which browser origins may open a WebSocket here. A page on another site
// could otherwise reach this server through the loopback address, or through
// a DNS name rebound to it.

#include <optional>
#include <string_view>

namespace ks {

// True without an Origin header; with one, only when its host equals the Host
// header's host and that host is an IP address, "localhost" or a ".local" name.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header);

}  // namespace ks
