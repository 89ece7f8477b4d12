#include "server/outgoing.hpp"

namespace ks {

boost::asio::awaitable<void> queue_message(const OutgoingSender& out, ServerMsg msg) {
  co_await out.send(Outgoing{Outgoing::Json{std::move(msg)}});
}

boost::asio::awaitable<void> queue_binary_frame(const OutgoingSender& out, std::vector<std::uint8_t> bytes) {
  if (out.free_room() < kBinaryFrameReserve) co_return;
  co_await out.send(Outgoing{Outgoing::Binary{std::move(bytes)}});
}

}  // namespace ks
