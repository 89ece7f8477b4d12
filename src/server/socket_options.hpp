#pragma once
// What every phone connection sets on its socket: no Nagle delay, and TCP
// keep-alive probes so that a phone that vanished without a word is noticed.

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace ks {

// Errors are ignored: a socket without these options still works.
void tune_phone_socket(boost::asio::ip::tcp::socket& socket);

// How long ago the peer's last bytes arrived, as the kernel counts it; nothing when it cannot tell.
std::optional<std::chrono::milliseconds> since_last_data(boost::asio::ip::tcp::socket& socket);

}  // namespace ks
