/*
 * Starts the WebSocket service. It reads the port under the config lock and builds an accept
 * callback that spawns one detached connection coroutine per peer on that peer's own executor. It
 * then passes the callback, with a local-network rule, to serve_listeners. ws_server_task awaits
 * that run and logs the error it ends with.
 */
#include "server/ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "logging/log.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"
#include "server/local_networks.hpp"
#include "server/peer.hpp"
#include "state/state.hpp"

namespace ks {

namespace asio = boost::asio;

asio::awaitable<Status> run_ws_server(std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                      ConnectionHome home) {
  std::uint16_t port;
  {
    std::lock_guard lock(state->config_mutex);
    port = state->config.port;
  }
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary's captures twice.
  AcceptedPeer on_accept = [state, handler, home](asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer) {
    // Without a home, each connection gets a new strand over the socket's executor, so its
    // handlers run one at a time.
    auto ex = home ? home() : asio::make_strand(socket.get_executor());
    OpeningSlot opening(pin_peer_key(peer.address()));
    asio::co_spawn(ex, handle_connection(std::move(socket), peer, std::move(opening), state, handler, ex),
                   asio::detached);
  };
  auto networks = co_await follow_local_networks();
  // The rule captures the networks pointer by value, which keeps the followed networks alive for
  // as long as the listeners hold the rule.
  LocalPeerRule is_local = [networks](const asio::ip::address& peer) { return networks->admits(peer); };
  Status ended = co_await serve_listeners(port, std::move(is_local), std::move(on_accept));
  co_return ended;
}

asio::awaitable<void> ws_server_task(std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                     ConnectionHome home) {
  Status ended = co_await run_ws_server(std::move(state), std::move(handler), std::move(home));
  if (!ended) log::error("kestrown_server", "server stopped: {}", ended.error().full());
}

}  // namespace ks
