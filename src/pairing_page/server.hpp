#pragma once
// pairing_page/: the local pairing page, its QR code and the clients that reach a running server.
//
// The pairing page's HTTP server on 127.0.0.1: one read, one reply, then close.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"

namespace ks {
struct ServerState;
}

namespace ks::pairing_page {

// Binds 127.0.0.1 at the page port of the configured port and serves, 64 connections at
// once at most, until binding fails or accepting fails for good (a passing accept error
// is tried again after 100 ms); returns that error.
boost::asio::awaitable<Status> serve_pairing_page(std::shared_ptr<ServerState> state);

// One accepted connection: a single read of up to 4096 bytes is the whole request; the
// request and the reply get 10 s, a silent connection is closed without a reply.
boost::asio::awaitable<void> handle_page_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<ServerState> state, std::uint16_t page_port);

}  // namespace ks::pairing_page
