#pragma once
// Which peers may talk to the server, and how a peer is named in log lines.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "netiface/links.hpp"

namespace ks {

// True for this computer, the private, link-local and unique-local ranges, and any address on
// the subnet of one of `links` (this computer's, as the kernel lists them): the addresses the
// server offers can lie outside the private ranges, and a phone on their network must be served.
bool is_local_peer(const boost::asio::ip::address& addr, const std::vector<netiface::Link>& links);

// Whom the PIN's cool-down counts a try, the approval dialogs a refusal, and the openings a
// place against: the address, "192.168.1.5" (also when mapped into IPv6) or "fd00:1:2:3::7"
// (without its scope). Not the IPv6 /64: on a home network that is every device, whose
// strangers would then close the owner's phone or cool it down; guessers on many addresses
// are bounded by the PIN's ceilings for everyone.
std::string pin_peer_key(const boost::asio::ip::address& addr);

// "192.168.1.5:50000", "[fe80::1%2]:50000".
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace ks
