#pragma once
// server/: the WebSocket transport and the session; requests are handed to the handler start-up gives.
//
// The WebSocket service of a serving run.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server/session_handler.hpp"

namespace ks {

struct ServerState;

// Where a new connection lives: an executor that runs one handler at a time (a context with
// one worker thread, or a strand).
using ConnectionHome = std::function<boost::asio::any_io_executor()>;

// Listens on the configured port and serves every local peer with `handler`, each connection
// on the executor `home` gives (without one, on a strand of the listener's); returns only with an error.
boost::asio::awaitable<Status> run_ws_server(std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                             ConnectionHome home = {});

// The task start-up spawns: runs the service and logs why it stopped.
boost::asio::awaitable<void> ws_server_task(std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                            ConnectionHome home = {});

}  // namespace ks
