#pragma once
// Stand-ins for request dispatch and the welcome until those land; the session
// calls these names only until then.

#include <boost/asio/awaitable.hpp>

#include "server/client_msg.hpp"

namespace ks {
struct Session;
}

namespace ks::waiting {

boost::asio::awaitable<bool> dispatch_message(Session& session, ClientMsg msg);
boost::asio::awaitable<void> send_welcome(Session& session);

}  // namespace ks::waiting
