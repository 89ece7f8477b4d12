#pragma once
// What a session needs from the layer above once the phone is in: the welcome and the
// handling of each request. Start-up hands it to the WebSocket service, so the transport
// and the session loop know nothing of the requests themselves.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "protocol/client_msg.hpp"

namespace ks {

struct Session;

struct SessionHandler {
  // Queues the welcome for a session that has just been authenticated.
  std::function<boost::asio::awaitable<void>(Session&)> welcome;
  // Handles one parsed message before the next is read; false ends the session.
  std::function<boost::asio::awaitable<bool>(Session&, ClientMsg)> request;
  // Shows the person at the computer the banner again: the way to pair has changed.
  std::function<boost::asio::awaitable<void>(Session&)> banner;
};

using SessionHandlerPtr = std::shared_ptr<const SessionHandler>;

}  // namespace ks
