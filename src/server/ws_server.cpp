#include "server/ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging/log.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"
#include "state/state.hpp"

namespace ks {

namespace asio = boost::asio;

asio::awaitable<Status> run_ws_server(std::shared_ptr<ServerState> state) {
  std::uint16_t port;
  {
    std::lock_guard lock(state->config_mutex);
    port = state->config.port;
  }
  co_return co_await serve_listeners(port, [state](asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer) {
    auto ex = socket.get_executor();
    asio::co_spawn(ex, handle_connection(std::move(socket), peer, state), asio::detached);
  });
}

asio::awaitable<void> ws_server_task(std::shared_ptr<ServerState> state) {
  Status ended = co_await run_ws_server(std::move(state));
  if (!ended) log::error("kestrown_server", "server stopped: {}", ended.error().full());
}

}  // namespace ks
