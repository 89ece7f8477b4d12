#pragma once
// Which peers may talk to the server, and how a peer is named in log lines.

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ks {

// True for this computer and the private, link-local and unique-local ranges.
bool is_local_peer(const boost::asio::ip::address& addr);

// "192.168.1.5:50000", "[fe80::1%2]:50000".
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace ks
