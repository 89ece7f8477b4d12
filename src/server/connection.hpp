#pragma once
// One accepted connection: the WebSocket handshake, the writer and reader
// tasks with their two queues, and the session between them. Until its welcome it holds
// one of the places of the openings, and is closed when it loses it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/opening_limit.hpp"
#include "server/session_handler.hpp"

namespace ks {

struct ServerState;

// `home`: where the connection runs (the socket moves there); an executor that runs one handler
// at a time, such as a strand or a context with one thread.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint peer, OpeningSlot opening,
                                               std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                               boost::asio::any_io_executor home);

}  // namespace ks
