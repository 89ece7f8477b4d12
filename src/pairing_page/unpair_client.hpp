#pragma once
// Asks the server running on this computer to unpair a phone through its pairing page.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ks::pairing_page {

enum class UnpairReply {
  Removed,     // the server answered "200"
  NotRemoved,  // it answered "404": no such phone
  NoServer,    // nothing accepted the connection
};

// How long the whole reply may take: well past the server's own bound on a save, which waits
// up to config::kLockWait for another program's lock before it writes.
inline constexpr std::chrono::milliseconds kUnpairReplyWait{15000};

// The request as it goes on the wire, for `text` (a device id or a name).
std::string unpair_request(std::uint16_t page_port, std::string_view text);
// POST /forget to 127.0.0.1 at the page port of `ws_port`. Any answer but 200 and 404 (a 500 for a
// save that failed, a cut reply, none within `limit`) is an error: the phone may still be paired.
Result<UnpairReply> request_unpair(std::uint16_t ws_port, std::string_view text,
                                   std::chrono::milliseconds limit = kUnpairReplyWait);

}  // namespace ks::pairing_page
