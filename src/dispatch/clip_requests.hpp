#pragma once
// The phone's clipboard requests. Their whole work (the helper programs, the wait until the
// clipboard serves what was written, the image work and the base64) runs on a blocking
// thread while the session waits: the phone's replies keep their order, and the I/O thread
// serves the other connections meanwhile.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/outgoing.hpp"

namespace ks {

// The clipboard as a `clipboard` message, then ack.
boost::asio::awaitable<void> serve_clip_get(OutgoingSender out, std::uint64_t id);

// ack once the clipboard serves `text`, else nack "clipboard".
boost::asio::awaitable<void> serve_clip_set(OutgoingSender out, std::uint64_t id, std::string text);

// ack once the clipboard serves the decoded image, else nack "clipboard_image".
boost::asio::awaitable<void> serve_clip_set_image(OutgoingSender out, std::uint64_t id,
                                                  std::string png_base64);

}  // namespace ks
