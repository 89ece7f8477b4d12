#pragma once
// Asks the server running on this computer to unpair a phone through its pairing page.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ks::pairing_page {

enum class UnpairReply {
  Removed,     // the server answered "HTTP/1.1 200"
  NotRemoved,  // it answered otherwise, or not at all within the read time-out
  NoServer,    // nothing accepted the connection
};

// The request as it goes on the wire, for `text` (a device id or a name).
std::string unpair_request(std::uint16_t page_port, std::string_view text);
// POST /forget to 127.0.0.1 at the page port of `ws_port`; blocks up to 5 s per read.
Result<UnpairReply> request_unpair(std::uint16_t ws_port, std::string_view text);

}  // namespace ks::pairing_page
