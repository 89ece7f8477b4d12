#include "server/outgoing.hpp"

namespace ks {

namespace {

// Room taken by any message, whatever its fields.
constexpr std::size_t kMessageBase = 64;

std::size_t text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

std::size_t long_field_bytes(const ServerMsg& msg) {
  if (auto* c = std::get_if<ServerMsg::Clipboard>(&msg.value)) return text_bytes(c->text) + text_bytes(c->png_base64);
  if (auto* e = std::get_if<ServerMsg::Error>(&msg.value)) return e->msg.size();
  if (auto* n = std::get_if<ServerMsg::Nack>(&msg.value)) return n->msg.size();
  if (auto* a = std::get_if<ServerMsg::Apps>(&msg.value)) {
    std::size_t n = 0;
    for (const auto& app : a->apps) n += kMessageBase + app.name.size() + text_bytes(app.bundle);
    return n;
  }
  return 0;
}

}  // namespace

std::size_t outgoing_bytes(const Outgoing& item) {
  if (auto* json = std::get_if<Outgoing::Json>(&item.value)) return kMessageBase + long_field_bytes(json->msg);
  // Counted whole like a shared binary message.
  if (auto* shared = std::get_if<Outgoing::Shared>(&item.value)) return shared->text->size();
  // A shared message counts whole: a slow session keeps every one it holds alive.
  return std::get<Outgoing::Binary>(item.value).view().size();
}

std::size_t incoming_bytes(const IncomingFrame& frame) {
  if (auto* text = std::get_if<IncomingFrame::Text>(&frame.value)) return text->text.size();
  return std::get<IncomingFrame::Binary>(frame.value).bytes.size();
}

// The items are named before they are awaited on: g++ 12 mishandles class temporaries
// that are built inside a co_await expression.

boost::asio::awaitable<void> queue_message(const OutgoingSender& out, ServerMsg msg) {
  Outgoing item{Outgoing::Json{std::move(msg)}};
  co_await out.send(std::move(item));
}

boost::asio::awaitable<void> queue_shared_message(const OutgoingSender& out, SharedMessage text) {
  Outgoing item{Outgoing::Shared{std::move(text)}};
  co_await out.send(std::move(item));
}

boost::asio::awaitable<void> queue_binary_frame(const OutgoingSender& out, std::vector<std::uint8_t> bytes) {
  if (out.free_room() < kBinaryFrameReserve) co_return;
  Outgoing item{Outgoing::Binary{std::move(bytes)}};
  co_await out.send(std::move(item));
}

}  // namespace ks
