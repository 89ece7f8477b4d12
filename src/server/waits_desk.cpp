/*
 * Answers each message from a session by queuing a reply on its outgoing channel: a Pong carrying
 * the ping's id, or an unauthorized error for anything else. The welcome is built from the shared
 * config's id and name.
 */
#include "server/waits_desk.hpp"

#include "server/session.hpp"
#include "server/state.hpp"

namespace ks::waiting {

// Only pings are served; everything else is refused until dispatch exists.
boost::asio::awaitable<bool> dispatch_message(Session& session, ClientMsg msg) {
  if (auto* ping = std::get_if<ClientMsg::Ping>(&msg.value)) {
    {
      ServerMsg item = ServerMsg::Pong{ping->id};
      co_await queue_message(session.outgoing, std::move(item));
    }
  } else {
    {
      ServerMsg item = ServerMsg::Error{"unauthorized", "pair first"};
      co_await queue_message(session.outgoing, std::move(item));
    }
  }
  co_return true;
}

boost::asio::awaitable<void> send_welcome(Session& session) {
  ServerMsg::Welcome w;
  {
    // The config lock is held only while the two fields are copied, and released before the queue
    // wait.
    std::lock_guard lock(session.state->config_mutex);
    w.server_id = session.state->config.server_id;
    w.server_name = session.state->config.name;
  }
  w.os = "linux";
  co_await queue_message(session.outgoing, std::move(w));
}

}  // namespace ks::waiting
