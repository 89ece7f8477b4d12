/*
 * Serves the pairing page over HTTP on the loopback address, at the port after the WebSocket port.
 * serve_pairing_page binds once and then accepts connections in a loop. Each connection runs
 * handle_page_connection on a strand of its own and is counted in a shared atomic that its
 * completion handler decrements. A connection reads one chunk of at most 4096 bytes, passes it to
 * the router, writes the reply and closes.
 */
#include "pairing_page/server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "linux/descriptors.hpp"
#include "linux/process.hpp"
#include "logging/log.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/router.hpp"
#include "runtime/once_per.hpp"
#include "state/state.hpp"
#include "utf8.hpp"

namespace ks::pairing_page {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestrown_server::pairing_page";
// A page connection gets this long for its request and the reply.
constexpr auto kRequestLimit = std::chrono::seconds(10);
// Connections served at once; a browser opens a few, a flood gets closed.
constexpr int kMaxConnections = 64;

// System-category codes become OS errors by their errno value; any other category keeps only its
// message text.
Error from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

// Whether a new connection has to be closed at once, with a warning once a minute.
bool over_the_limits(int fd, int serving) {
  // The static limiter is shared by every call; when a warning is due, due() yields the number of
  // closings held back since the last one.
  static OncePer warning(std::chrono::minutes(1));
  const bool few_descriptors = proc::among_last_descriptors(fd);
  // A connection is refused when descriptors are nearly used up or when 64 are already being
  // served.
  if (!few_descriptors && serving < kMaxConnections) return false;
  if (auto held_back = warning.due())
    log::warn(kTarget, "{}: closing new page connections ({} more closed since the last warning)",
              few_descriptors ? "descriptors nearly used up" : "64 page connections at once", *held_back);
  return true;
}

}  // namespace

asio::awaitable<Status> serve_pairing_page(std::shared_ptr<ServerState> state) {
  std::uint16_t port;
  {
    std::lock_guard lock(state->config_mutex);
    // The port is read once under the config lock, so a later change of the configured port does
    // not move the page.
    port = page_port_for(state->config.port);
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) proc::keep_from_children(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return from_asio(ec).context(fmt::format("binding the pairing page on 127.0.0.1:{}", port));
  log::info(kTarget, "pairing page on http://127.0.0.1:{}/", port);

  auto serving = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    tcp::socket socket(asio::make_strand(ex));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Failures that passing_accept_error accepts are retried after 100 ms; any other accept error
    // ends the server with that error.
    if (ec && proc::passing_accept_error(ec)) {
      log::warn(kTarget, "accepting a page connection failed ({}); trying again in 100 ms", from_asio(ec).full());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) co_return from_asio(ec);
    proc::keep_from_children(socket.native_handle());
    if (over_the_limits(socket.native_handle(), serving->load())) {
      socket.close(ec);
      continue;
    }
    serving->fetch_add(1);
    const auto conn = socket.get_executor();
    asio::co_spawn(conn, handle_page_connection(std::move(socket), state, port),
                   [serving](std::exception_ptr) { serving->fetch_sub(1); });
  }
}

asio::awaitable<void> handle_page_connection(tcp::socket socket, std::shared_ptr<ServerState> state,
                                             std::uint16_t page_port) {
  boost::beast::tcp_stream stream(std::move(socket));
  // A single expiry covers the read and the write that follows, 10 seconds in all.
  stream.expires_after(kRequestLimit);
  std::array<char, 4096> buf{};
  boost::system::error_code ec;
  // Only one read is made: anything beyond 4096 bytes or arriving later is not part of the
  // request.
  std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  // Nothing in time: closed without a reply.
  if (ec == boost::beast::error::timeout) co_return;
  // A failed read counts as an empty request, which the router refuses without logging a warning.
  if (ec) n = 0;
  std::string request = lossy_utf8(std::string_view(buf.data(), n));
  PageResponse response = co_await handle_page_request(state, page_port, request);
  std::string reply = page_reply(response);
  co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  // Errors of the write, shutdown and close all go into ec and are ignored, since the connection
  // ends either way.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace ks::pairing_page
