/*
 * Classifies peer addresses as local and turns them into the keys and texts the server uses,
 * reducing IPv4-mapped IPv6 addresses to plain IPv4 so both forms give the same answer.
 */
#include "server/peer.hpp"


#include <fmt/format.h>

namespace ks {
namespace {

bool is_local_v4(const boost::asio::ip::address_v4& v4) {
  const auto b = v4.to_bytes();
  // 10/8, 127/8, 169.254/16, 172.16/12 (second byte 16 to 31) and 192.168/16.
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 0x10) ||
         (b[0] == 192 && b[1] == 168);
}

bool in_local_ranges(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return is_local_v4(addr.to_v4());
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  const unsigned first = (unsigned{b[0]} << 8) | b[1];
  // fe80::/10 and fc00::/7 on the first 16 bits: fd00 & fe00 gives fc00, a unique-local match.
  return (first & 0xFFC0) == 0xFE80 || (first & 0xFE00) == 0xFC00;
}

}  // namespace

bool is_local_peer(const boost::asio::ip::address& addr, const std::vector<netiface::Link>& links) {
  boost::asio::ip::address plain = addr;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) plain = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    else plain = boost::asio::ip::address_v6(v6.to_bytes());  // subnets carry no scope
  }
  if (in_local_ranges(plain)) return true;
  return std::any_of(links.begin(), links.end(), [&](const netiface::Link& l) { return netiface::on_link(l, plain); });
}

std::string pin_peer_key(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_string();
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  // Without its scope the same address gives one key whatever interface it came in on.
  v6.scope_id(0);
  return v6.to_string();
}

std::string peer_text(const boost::asio::ip::tcp::endpoint& peer) {
  const auto addr = peer.address();
  if (addr.is_v4()) return fmt::format("{}:{}", addr.to_string(), peer.port());
  auto v6 = addr.to_v6();
  const auto scope = v6.scope_id();
  // Cleared before to_string so the scope is printed once, in the form chosen below.
  v6.scope_id(0);
  if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), peer.port());
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, peer.port());
}

}  // namespace ks
