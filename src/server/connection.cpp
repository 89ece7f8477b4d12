// The only place that speaks WebSocket through Beast.
#include "server/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.hpp"
#include "runtime/heap_trim.hpp"
#include "server/listener.hpp"
#include "server/opening_limit.hpp"
#include "server/origin.hpp"
#include "server/outgoing.hpp"
#include "server/peer.hpp"
#include "server/session.hpp"
#include "server/socket_options.hpp"
#include "server/wake_timer.hpp"
#include "state/trust_saves.hpp"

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
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// A phone that sent nothing for this long, not even the answer to a ping sent after half
// of it, is gone. Looked at every quarter of it, from the kernel's count: cheaper than a
// timer that every message would have to set again.
constexpr auto kIdleLimit = std::chrono::seconds(20);
constexpr auto kLateLook = std::chrono::seconds(1);
// Until the welcome, a peer can only send hello or pair_request: both are tiny.
constexpr std::size_t kOpeningMessageLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
// Pointer records are 5 bytes: a phone sends a few dozen of them in a frame, never thousands.
constexpr std::size_t kBinaryMessageLimit = 64 * 1024;
constexpr std::size_t kReadPiece = 256 * 1024;
constexpr std::size_t kRequestHeaderLimit = 8 * 1024;
// Messages serialised here are small (the big ones come serialised already); a rare longer
// one does not keep its room.
constexpr std::size_t kKeptText = 64 * 1024;

using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void log_ended(const Error& e, const std::string& peer) {
  log::event(log::Level::Debug, kTarget, "session ended: " + e.full(), {{"peer", peer}});
}

// How the link ends: with a close frame that says why, where the upgrade was done, so that a
// phone can tell a refusal from a lost network.
struct Ending {
  bool answering = false;  // the upgrade's answer is on its way: the phone may take it for done
  bool closing = false;  // the writer stops, drops what is queued and sends `reason`
  websocket::close_reason reason{websocket::close_code::none};
  bool writer_done = false;
  bool close_sent = false;  // by the writer, or by the reader for an overlong message
  std::shared_ptr<Wake> writer_wake = std::make_shared<Wake>();  // the writer's: an item, or closing
  std::shared_ptr<Wake> done_wake = std::make_shared<Wake>();    // the watch's: the writer is done

  void close_with(std::string_view why) {
    if (!std::exchange(closing, true)) reason = websocket::close_reason(websocket::close_code::policy_error, why);
    writer_wake->notify();
  }
};

constexpr std::string_view kBusy = "server busy";
constexpr std::string_view kTooLong = "pairing took too long";

asio::awaitable<void> run_writer(Ws& ws, OutgoingReceiver& out, OpeningSlot& opening, Ending& ending) {
  std::string text;
  out.notify_on(ending.writer_wake);
  for (;;) {
    if (ending.closing) break;
    auto item = out.try_receive();
    if (!item) {
      if (out.finished()) break;
      co_await ending.writer_wake->wait();
      continue;
    }
    boost::system::error_code ec;
    if (auto* json = std::get_if<Outgoing::Json>(&item->value)) {
      // The welcome tells the phone it is in; its next messages may be large.
      if (std::holds_alternative<ServerMsg::Welcome>(json->msg.value)) {
        ws.read_message_max(kMessageLimit);
        out.set_byte_bound(kConnectionQueueBytes);
        opening.on_welcome();
      } else if (std::holds_alternative<ServerMsg::PairRequired>(json->msg.value)) {
        opening.on_pair_required();
      }
      text.clear();
      text.reserve(128);
      serialize_server_msg(json->msg, text);
      const bool pair_ok = std::holds_alternative<ServerMsg::PairOk>(json->msg.value);
      ws.text(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(text), kTuple);
      if (!ec && pair_ok) opening.on_pair_ok_written();
      if (text.capacity() > kKeptText) std::string().swap(text);
    } else if (auto* shared = std::get_if<Outgoing::Shared>(&item->value)) {
      const SharedMessage held = std::move(shared->text);
      ws.text(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(*held), kTuple);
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
  if (std::exchange(ending.close_sent, true)) co_return;
  co_await ws.async_close(ending.reason, kTuple);
}

// Reads one message into `text`. A binary message longer than a phone ever sends is not
// read on: a false result, after the link was closed with 1009 as for an overlong text.
asio::awaitable<bool> read_message(Ws& ws, std::string& text, Ending& ending) {
  auto buffer = asio::dynamic_buffer(text);
  auto [ec, n] = co_await ws.async_read_some(buffer, kBinaryMessageLimit + 1, kTuple);
  if (ec) co_return false;
  if (ws.got_text()) {
    // In pieces: each is unmasked and checked on this thread, and others are served between them.
    while (!ws.is_message_done()) {
      std::tie(ec, n) = co_await ws.async_read_some(buffer, kReadPiece, kTuple);
      if (ec) co_return false;
    }
    co_return true;
  }
  // Read in pieces no longer than the limit, so that no more room than that is ever made.
  while (!ws.is_message_done() && text.size() <= kBinaryMessageLimit) {
    std::tie(ec, n) = co_await ws.async_read_some(buffer, kBinaryMessageLimit + 1 - text.size(), kTuple);
    if (ec) co_return false;
  }
  if (text.size() <= kBinaryMessageLimit) co_return true;
  if (!std::exchange(ending.close_sent, true)) co_await ws.async_close(websocket::close_code::too_big, kTuple);
  co_return false;
}

asio::awaitable<void> run_reader(Ws& ws, IncomingSender in, OpeningSlot& opening, Ending& ending) {
  // Read straight into the text the session gets, so a large message is held once; the
  // room is kept for the next message when a binary frame was copied out of it.
  constexpr std::size_t kKeptRoom = 64 * 1024;
  std::string text;
  bool widened = false;
  for (;;) {
    text.clear();
    if (text.capacity() > kKeptRoom) text.shrink_to_fit();
    if (!co_await read_message(ws, text, ending)) co_return;
    if (!widened && opening.welcomed()) {
      in.set_byte_bound(kConnectionQueueBytes);
      widened = true;
    }
    IncomingFrame frame = ws.got_text() ? IncomingFrame{IncomingFrame::Text{std::move(text)}}
                                        : IncomingFrame{IncomingFrame::Binary{std::vector<std::uint8_t>(text.begin(), text.end())}};
    if (!co_await in.send(std::move(frame))) co_return;
  }
}

// Pings a phone that went quiet and closes the link of one that stays quiet; ends when
// `timer` is cancelled. A look that comes late, because this thread was busy, may have
// missed the time to ping: the phone is asked then, and its silence counted from then.
asio::awaitable<void> run_keepalive(Ws& ws, asio::steady_timer& timer, const std::string& peer) {
  using Clock = std::chrono::steady_clock;
  auto ping_in_flight = std::make_shared<bool>(false);
  auto ping = [&ws, ping_in_flight] {
    if (*ping_in_flight) return;
    *ping_in_flight = true;
    ws.async_ping({}, [ping_in_flight](boost::system::error_code) { *ping_in_flight = false; });
  };
  auto counted_from = Clock::now();
  for (;;) {
    const auto due = Clock::now() + kIdleLimit / 4;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kTuple);
    auto& socket = beast::get_lowest_layer(ws).socket();
    if (ec || !socket.is_open()) co_return;
    const auto now = Clock::now();
    if (now - due > kLateLook) {
      counted_from = now;
      ping();
      continue;
    }
    const auto quiet = since_last_data(socket);
    if (!quiet) continue;
    const auto silent = std::min<Clock::duration>(*quiet, now - counted_from);
    if (silent >= kIdleLimit) {
      log::event(log::Level::Debug, kTarget, "no word from the phone, closing its link", {{"peer", peer}});
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    if (silent >= kIdleLimit / 2) ping();
  }
}

// Closes the link of a connection whose place went to another, or that was asked for the PIN
// too long ago; ends once the connection leaves the openings. Once the upgrade is being
// answered, the writer gets a moment to send the close frame.
asio::awaitable<void> run_opening_watch(tcp::socket& socket, const OpeningSlot& opening, Ending& ending,
                                        const std::string& peer) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (opening.closed_for_room()) {
      log::event(log::Level::Debug, kTarget,
                 opening.refused() ? "refusing a stranger's hello: every place is held"
                                   : "closing a connection without a welcome to make room",
                 {{"peer", peer}});
      ending.close_with(kBusy);
      break;
    }
    if (!opening.in_room()) co_return;
    const auto deadline = opening.pin_deadline();
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      log::event(log::Level::Debug, kTarget, "no PIN within 2 minutes of pair_required, closing the link",
                 {{"peer", peer}});
      ending.close_with(kTooLong);
      break;
    }
    std::optional<WakeTimer> timer;
    if (deadline) timer.emplace(ex, opening.wake(), *deadline - now);
    co_await opening.wake()->wait();
  }
  if (ending.answering) {
    WakeTimer bound(ex, ending.done_wake, kFlushBound);
    while (!ending.writer_done && !bound.passed()) co_await ending.done_wake->wait();
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The upgrade request up to its blank line and not a byte further, so that a first frame sent in
// the same segment stays in the socket for the WebSocket stream. Bytes are looked at before they
// are taken; `too_long` is set when the request runs past kRequestHeaderLimit.
asio::awaitable<Result<std::string>> read_request_head(tcp::socket& socket, bool& too_long) {
  std::string head;
  std::vector<char> seen(kRequestHeaderLimit + 1);
  for (;;) {
    const std::size_t room = kRequestHeaderLimit + 1 - head.size();
    auto [ec, n] = co_await socket.async_receive(asio::buffer(seen.data(), room), tcp::socket::message_peek, kTuple);
    if (ec) co_return error_from(ec);
    if (n == 0) co_return Error("closed before the request ended");
    // The blank line may have begun in what was taken before.
    const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(seen.data(), n);
    const auto blank = head.find("\r\n\r\n", from);
    const std::size_t take = blank == std::string::npos ? n : blank + 4 - (head.size() - n);
    head.resize(head.size() - n + take);
    // Already there: this read does not wait.
    asio::read(socket, asio::buffer(seen.data(), take), ec);
    if (ec) co_return error_from(ec);
    if (head.size() > kRequestHeaderLimit) {
      too_long = true;
      co_return Error("the upgrade request is longer than 8 KiB");
    }
    if (blank != std::string::npos) co_return head;
  }
}

// Answers with `status` and closes; what the peer still sends meanwhile is read and dropped for a
// moment, so that closing with it unread does not reset the link before the answer is read.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string body) {
  http::response<http::string_body> refusal{status, 11};
  refusal.set(http::field::connection, "close");
  refusal.body() = std::move(body);
  refusal.prepare_payload();
  auto [ec, sent] = co_await http::async_write(stream, refusal, kTuple);
  if (ec) co_return;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 4096> dropped;
  for (std::size_t total = 0; total < 64 * 1024;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(dropped), kTuple);
    if (read_ec) break;
    total += n;
  }
}

// Reads the upgrade request and accepts it, unless it is too long or a browser page of
// another site asks.
asio::awaitable<Status> handshake(Ws& ws, const std::string& peer, Ending& ending) {
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
  auto& socket = ws.next_layer().socket();
  // Peeking is not watched by the stream's own timer.
  auto read_done = std::make_shared<bool>(false);
  asio::steady_timer guard(socket.get_executor(), deadline);
  guard.async_wait([&socket, read_done](boost::system::error_code ec) {
    if (!ec && !*read_done) socket.cancel();
  });
  bool too_long = false;
  auto head = co_await read_request_head(socket, too_long);
  *read_done = true;
  guard.cancel();
  ws.next_layer().expires_at(deadline);
  if (too_long) {
    co_await refuse(ws.next_layer(), http::status::request_header_fields_too_large, "request header fields too large\n");
    co_return std::move(head).error().context("reading the WebSocket handshake");
  }
  if (!head) {
    if (std::chrono::steady_clock::now() >= deadline) co_return Error("timed out").context("reading the WebSocket handshake");
    co_return std::move(head).error().context("reading the WebSocket handshake");
  }
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kRequestHeaderLimit);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(*head), ec);
  if (ec || !parser.is_header_done()) co_return Error("malformed upgrade request").context("reading the WebSocket handshake");
  auto req = parser.release();
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!origin_allowed(origin, req[http::field::host])) {
    log::event(log::Level::Warn, kTarget, "rejected non-local peer", {{"peer", peer}, {"origin", std::string(*origin)}});
    co_await refuse(ws.next_layer(), http::status::forbidden, "origin not allowed\n");
    co_return Error("origin not allowed");
  }
  // From here on the WebSocket's own timers watch the link.
  ws.next_layer().expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                           std::chrono::milliseconds(1));
  limits.idle_timeout = websocket::stream_base::none();  // run_keepalive watches an open link
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.auto_fragment(false);
  ws.read_message_max(kOpeningMessageLimit);
  ending.answering = true;
  std::tie(ec) = co_await ws.async_accept(req, kTuple);
  if (ec) co_return error_from(ec).context("WebSocket handshake");
  co_return Status{};
}

// A pairing saved for this link whose pair_ok was never written: nobody holds its token.
asio::awaitable<void> undo_pairing(std::shared_ptr<ServerState> state, const std::string& token, const std::string& peer) {
  auto removed = co_await save_pairing_undone(state, token);
  if (!removed)
    log::error(kTarget, "removing a pairing whose pair_ok was never sent failed: {}", removed.error().full());
  else if (*removed)
    log::event(log::Level::Info, kTarget, "pairing taken back: the link went before its pair_ok",
               {{"peer", peer}, {"device", (*removed)->name}});
}

// True when the phone got its welcome.
asio::awaitable<bool> serve(tcp::socket socket, std::string peer, asio::ip::address peer_address,
                            OpeningSlot opening, std::shared_ptr<ServerState> state, SessionHandlerPtr handler) {
  const auto ex = co_await asio::this_coro::executor;
  Ws ws(std::move(socket));
  struct Tasks {
    int running = 1;
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  } tasks;
  Ending ending;
  auto ended = [&tasks](std::exception_ptr) {
    --tasks.running;
    tasks.wake->notify();
  };
  asio::co_spawn(ex, run_opening_watch(beast::get_lowest_layer(ws).socket(), opening, ending, peer), ended);
  auto handshook = co_await handshake(ws, peer, ending);
  if (!handshook) {
    ending.writer_done = true;  // no writer will run: the watch need not wait for one
    ending.done_wake->notify();
    log_ended(handshook.error(), peer);
    opening.leave();
    while (tasks.running > 0) co_await tasks.wake->wait();
    co_return false;
  }

  auto [out_tx, out_rx] = make_queue<Outgoing>(kConnectionQueueSlots, kOpeningQueueBytes, outgoing_bytes);
  auto [in_tx, in_rx] = make_queue<IncomingFrame>(kConnectionQueueSlots, kOpeningQueueBytes, incoming_bytes);
  if (opening.closed_for_room()) ending.close_with(kBusy);  // while the upgrade was under way
  tasks.running += 3;
  asio::co_spawn(ex, run_writer(ws, out_rx, opening, ending), [&ending, ended](std::exception_ptr e) {
    ending.writer_done = true;
    ending.done_wake->notify();
    ended(e);
  });
  asio::co_spawn(ex, run_reader(ws, std::move(in_tx), opening, ending), ended);
  asio::steady_timer keepalive(ex);
  asio::co_spawn(ex, run_keepalive(ws, keepalive, peer), ended);

  Status result;
  try {
    result = co_await run_session(state, std::move(handler), std::move(in_rx), std::move(out_tx), peer_address, &opening);
  } catch (const std::exception& e) {
    result = Error::format("session failed: {}", e.what());
  }
  if (opening.closed_for_room()) ending.close_with(kBusy);  // its hello found no place
  if (!result && !opening.welcomed()) ending.close_with(kTooLong);  // no hello in time

  // The reader hands on nothing more; the writer sends what is already queued (so a last
  // error reaches the phone), closes the WebSocket, and gets a bounded time for it.
  out_rx.close();
  {
    WakeTimer bound(ex, tasks.wake, kFlushBound);
    while (!ending.writer_done && !bound.passed()) co_await tasks.wake->wait();
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
  keepalive.cancel();
  opening.leave();
  while (tasks.running > 0) co_await tasks.wake->wait();
  if (!result) log_ended(result.error(), peer);
  if (auto token = opening.unconfirmed_pairing()) co_await undo_pairing(state, *token, peer);
  co_return opening.welcomed();
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer, OpeningSlot opening,
                                        std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                        asio::any_io_executor home) {
  // The WebSocket, its reader, writer and keep-alive, and the session all run on `home`, one
  // thread at a time: a frame read goes to the session, and its answer to the writer, without
  // waking another thread.
  tcp::socket own(home);
  boost::system::error_code ec;
  const auto protocol = peer.protocol();
  own.assign(protocol, socket.release(), ec);
  if (ec) co_return;
  tune_phone_socket(own);
  auto served = serve(std::move(own), peer_text(peer), peer.address(), std::move(opening), std::move(state),
                      std::move(handler));
  const bool welcomed = co_await asio::co_spawn(home, std::move(served), asio::use_awaitable);
  // A session that fell behind a busy screen stream freed many large blocks; the allocator
  // would keep them in its per-thread arenas for good. Before its welcome a connection holds
  // little, and a flood of them would spend the threads on trimming.
  if (welcomed) trim_heap_soon();
}

}  // namespace ks
