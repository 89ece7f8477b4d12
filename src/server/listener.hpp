#pragma once
// The WebSocket port's listeners: IPv4 always, IPv6 when the system allows it,
// accepting only peers on the local network or this computer.

#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"

namespace ks {

// An error with the system's reason for `ec`, e.g. "Address already in use (os error 98)".
Error error_from(const boost::system::error_code& ec);

// [::] on `port`, IPv6 only, address reuse, backlog 128; the context names the failed step.
Result<boost::asio::ip::tcp::acceptor> bind_ipv6_listener(const boost::asio::any_io_executor& ex,
                                                         std::uint16_t port);

// Called for every accepted local peer; it must not wait.
using AcceptedPeer = std::function<void(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)>;
// Whether a peer is local; it must not wait.
using LocalPeerRule = std::function<bool(const boost::asio::ip::address&)>;

// Binds both listeners and accepts for ever, closing at once every peer `is_local` refuses;
// returns only with the error that ended it.
boost::asio::awaitable<Status> serve_listeners(std::uint16_t port, LocalPeerRule is_local, AcceptedPeer on_accept);

}  // namespace ks
