#include "pairing_page/server.hpp"

#include <array>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "linux/cloexec.hpp"
#include "linux/process.hpp"
#include "logging/log.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/router.hpp"
#include "state/state.hpp"
#include "utf8.hpp"

namespace ks::pairing_page {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Error from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

}  // namespace

asio::awaitable<Status> serve_pairing_page(std::shared_ptr<ServerState> state) {
  std::uint16_t port;
  {
    std::lock_guard lock(state->config_mutex);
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
  log::info("kestrown_server::pairing_page", "pairing page on http://127.0.0.1:{}/", port);

  for (;;) {
    tcp::socket socket(ex);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return from_asio(ec);
    proc::keep_from_children(socket.native_handle());
    asio::co_spawn(ex, handle_page_connection(std::move(socket), state, port), asio::detached);
  }
}

asio::awaitable<void> handle_page_connection(tcp::socket socket, std::shared_ptr<ServerState> state,
                                             std::uint16_t page_port) {
  std::array<char, 4096> buf{};
  boost::system::error_code ec;
  std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) n = 0;
  std::string request = lossy_utf8(std::string_view(buf.data(), n));
  std::string reply = page_reply(handle_page_request(*state, page_port, request));
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace ks::pairing_page
