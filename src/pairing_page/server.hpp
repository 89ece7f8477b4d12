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

// Binds 127.0.0.1 at the page port of the configured port and serves until binding or
// accepting fails, which it returns.
boost::asio::awaitable<Status> serve_pairing_page(std::shared_ptr<ServerState> state);

// One accepted connection: a single read of up to 4096 bytes is the whole request.
boost::asio::awaitable<void> handle_page_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<ServerState> state, std::uint16_t page_port);

}  // namespace ks::pairing_page
