// The only place that speaks WebSocket through Beast.
#include "server/connection.hpp"

#include <malloc.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.hpp"
#include "server/listener.hpp"
#include "server/origin.hpp"
#include "server/outgoing.hpp"
#include "server/peer.hpp"
#include "server/session.hpp"
#include "server/wake_timer.hpp"

namespace ks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";
// How long the writer may go on sending what was queued before the session ended.
constexpr auto kFlushBound = std::chrono::seconds(1);

using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void log_ended(const Error& e, const std::string& peer) {
  log::event(log::Level::Debug, kTarget, "session ended: " + e.full(), {{"peer", peer}});
}

asio::awaitable<void> run_writer(Ws& ws, OutgoingReceiver& out) {
  std::string text;
  for (;;) {
    auto item = co_await out.receive();
    if (!item) break;
    boost::system::error_code ec;
    if (auto* json = std::get_if<Outgoing::Json>(&item->value)) {
      text.clear();
      text.reserve(128);
      serialize_server_msg(json->msg, text);
      ws.text(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(text), kTuple);
    } else {
      const auto bytes = std::get<Outgoing::Binary>(item->value).view();
      ws.binary(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    }
    if (ec) break;
  }
  // Whatever comes later is dropped: nobody will write it.
  out.close();
  while (out.try_receive()) {
  }
  co_await ws.async_close(websocket::close_code::none, kTuple);
}

asio::awaitable<void> run_reader(Ws& ws, IncomingSender in) {
  // Kept from one message to the next; a large message's room is given back.
  constexpr std::size_t kKeptRoom = 64 * 1024;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    if (buffer.capacity() > kKeptRoom) buffer.shrink_to_fit();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    const auto data = buffer.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    IncomingFrame frame = ws.got_text()
                              ? IncomingFrame{IncomingFrame::Text{std::string(begin, begin + data.size())}}
                              : IncomingFrame{IncomingFrame::Binary{std::vector<std::uint8_t>(begin, begin + data.size())}};
    if (!co_await in.send(std::move(frame))) co_return;
  }
}

// Reads the upgrade request and accepts it, unless a browser page of another site asks.
asio::awaitable<Status> handshake(Ws& ws, const std::string& peer) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kTuple);
  if (ec) co_return error_from(ec).context("reading the WebSocket handshake");
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!origin_allowed(origin, req[http::field::host])) {
    log::event(log::Level::Warn, kTarget, "rejected non-local peer", {{"peer", peer}, {"origin", std::string(*origin)}});
    http::response<http::string_body> refusal{http::status::forbidden, req.version()};
    refusal.set(http::field::connection, "close");
    refusal.body() = "origin not allowed\n";
    refusal.prepare_payload();
    co_await http::async_write(ws.next_layer(), refusal, kTuple);
    co_return Error("origin not allowed");
  }
  std::tie(ec) = co_await ws.async_accept(req, kTuple);
  if (ec) co_return error_from(ec).context("WebSocket handshake");
  co_return Status{};
}

asio::awaitable<void> serve(tcp::socket socket, std::string peer, std::shared_ptr<ServerState> state,
                            SessionHandlerPtr handler,
                            asio::any_io_executor session_ex) {
  const auto ex = co_await asio::this_coro::executor;
  Ws ws(std::move(socket));
  if (auto ok = co_await handshake(ws, peer); !ok) {
    log_ended(ok.error(), peer);
    co_return;
  }

  auto [out_tx, out_rx] = make_queue<Outgoing>(kConnectionQueueSlots);
  auto [in_tx, in_rx] = make_queue<IncomingFrame>(kConnectionQueueSlots);
  struct Tasks {
    int running = 2;
    bool writer_done = false;
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  } tasks;
  asio::co_spawn(ex, run_writer(ws, out_rx), [&tasks](std::exception_ptr) {
    tasks.writer_done = true;
    --tasks.running;
    tasks.wake->notify();
  });
  asio::co_spawn(ex, run_reader(ws, std::move(in_tx)), [&tasks](std::exception_ptr) {
    --tasks.running;
    tasks.wake->notify();
  });

  Status result;
  try {
    result = co_await asio::co_spawn(session_ex, run_session(state, std::move(handler), std::move(in_rx), std::move(out_tx)),
                                     asio::use_awaitable);
  } catch (const std::exception& e) {
    result = Error::format("session failed: {}", e.what());
  }

  // The reader hands on nothing more; the writer sends what is already queued (so a last
  // error reaches the phone), closes the WebSocket, and gets a bounded time for it.
  out_rx.close();
  {
    WakeTimer bound(ex, tasks.wake, kFlushBound);
    while (!tasks.writer_done && !bound.passed()) co_await tasks.wake->wait();
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
  while (tasks.running > 0) co_await tasks.wake->wait();
  if (!result) log_ended(result.error(), peer);
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<ServerState> state,
                                        SessionHandlerPtr handler) {
  // The WebSocket and its two tasks share one strand; the session runs on another, so
  // a session busy with a blocking step never stalls the socket's reads and writes.
  const auto io = socket.get_executor();
  auto conn = asio::make_strand(io);
  tcp::socket own(conn);
  boost::system::error_code ec;
  const auto protocol = peer.protocol();
  own.assign(protocol, socket.release(), ec);
  if (ec) co_return;
  co_await asio::co_spawn(conn, serve(std::move(own), peer_text(peer), std::move(state), std::move(handler), asio::make_strand(io)),
                          asio::use_awaitable);
  // A session that fell behind a busy screen stream freed many large blocks; the allocator
  // would keep them in its per-thread arenas for good.
  malloc_trim(0);
}

}  // namespace ks
