#pragma once
// The session's main loop after its opening, and the steps that end it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake.hpp"
#include "server/session.hpp"
#include "server/session_handler.hpp"

namespace ks {

// Subscribes to the five broadcasts, runs the loop until the phone goes, the handler
// says stop or the phone is unpaired, then gives up the screen watch, drops the
// receivers and lets go of held buttons. `wake` is rung by `incoming`.
boost::asio::awaitable<void> run_session_loop(Session& session, const SessionHandler& handler,
                                              IncomingReceiver& incoming, std::shared_ptr<Wake> wake);

}  // namespace ks
