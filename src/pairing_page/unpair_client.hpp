#pragma once
// Asks the server running on this computer to unpair a phone through its pairing page.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ks::pairing_page {

enum class UnpairReply {
  Removed,       // the server answered "200", and no session of the phone was running
  Disconnected,  // "200", and it closed the phone's sessions
  NotRemoved,    // it answered "404": no such phone
  NoServer,      // nothing accepted the connection
};

// The header of a 200 to POST /forget that says how many of the phone's sessions it closed.
inline constexpr std::string_view kClosedLinksHeader = "X-Kestrown-Closed-Links";

// How long the whole reply may take: well past the server's own bound on a save, which waits
// up to config::kLockWait for another program's lock before it writes.
inline constexpr std::chrono::milliseconds kUnpairReplyWait{15000};

// The request as it goes on the wire, for `text` (a device id or a name).
std::string unpair_request(std::uint16_t page_port, std::string_view text);
// POST /forget to 127.0.0.1 at the page port of `ws_port`. Only a whole head (status line and
// headers through the empty line) counts as an answer; any answer but 200 and 404 (a 500 for a
// save that failed, a head cut short, none within `limit`) is an error: the phone may still be
// paired.
// What a reply's head says: the status line and the header lines, or an error for a head that is
// not whole. `head` is everything before the empty line.
struct ReplyHead {
  std::string status_line;
  std::vector<std::string> headers;
};
ReplyHead split_reply_head(std::string_view head);
// How a whole head answers an unpairing; an error for any status but 200 and 404.
Result<UnpairReply> judge_unpair_reply(const ReplyHead& head);

Result<UnpairReply> request_unpair(std::uint16_t ws_port, std::string_view text,
                                   std::chrono::milliseconds limit = kUnpairReplyWait);

}  // namespace ks::pairing_page
