#include "server/outgoing.hpp"

namespace ks {

// The items are named before they are awaited on: g++ 12 mishandles class temporaries
// that are built inside a co_await expression.

boost::asio::awaitable<void> queue_message(const OutgoingSender& out, ServerMsg msg) {
  Outgoing item{Outgoing::Json{std::move(msg)}};
  co_await out.send(std::move(item));
}

boost::asio::awaitable<void> queue_binary_frame(const OutgoingSender& out, std::vector<std::uint8_t> bytes) {
  if (out.free_room() < kBinaryFrameReserve) co_return;
  Outgoing item{Outgoing::Binary{std::move(bytes)}};
  co_await out.send(std::move(item));
}

}  // namespace ks
