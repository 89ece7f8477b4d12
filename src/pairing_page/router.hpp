#pragma once
// One request of the pairing page in, one reply out: the page, or POST /forget.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ks {
struct ServerState;
}

namespace ks::pairing_page {

struct PageResponse {
  std::string status;  // "200 OK", "403 Forbidden", ...
  std::string body;    // HTML
  std::string headers = {};  // more header lines, each ended by "\r\n"
};

// The reply on the wire, with its fixed headers.
std::string page_reply(const PageResponse& response);

// The page from the current configuration, PIN and addresses.
std::string render_pairing_page(ServerState& state);

// Answers a request that reached the page port. An unpair saves on the blocking pool while the
// connection awaits it.
boost::asio::awaitable<PageResponse> handle_page_request(const std::shared_ptr<ServerState>& state,
                                                         std::uint16_t page_port, std::string_view request);

}  // namespace ks::pairing_page
