#pragma once
// server/: the WebSocket transport and the session; requests are handed to the handler start-up gives.
//
// The WebSocket service of a serving run.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server/session_handler.hpp"

namespace ks {

struct ServerState;

// Listens on the configured port and serves every local peer with `handler`; returns only with an error.
boost::asio::awaitable<Status> run_ws_server(std::shared_ptr<ServerState> state, SessionHandlerPtr handler);

// The task start-up spawns: runs the service and logs why it stopped.
boost::asio::awaitable<void> ws_server_task(std::shared_ptr<ServerState> state, SessionHandlerPtr handler);

}  // namespace ks
