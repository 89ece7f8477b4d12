#pragma once
// The welcome message: who the phone talks to and what it may ask for.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ks {

struct Session;

// The feature names of the welcome, in their fixed order.
std::vector<std::string> capabilities(bool screen_readable, bool shell_allowed);

// "AA:BB:CC:DD:EE:FF".
std::string format_mac(const std::array<std::uint8_t, 6>& bytes);

// The hardware address of a network interface of this computer: a physical one when there is
// one, else any other non-loopback interface with a non-zero address; none when nothing has one.
std::optional<std::string> hardware_address();

// Builds the welcome from the server's state as it is now and queues it for the phone.
boost::asio::awaitable<void> send_welcome(Session& session);

}  // namespace ks
