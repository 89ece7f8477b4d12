#pragma once
// dispatch/: what the phone's requests do, the action tasks they start, the welcome and the banner.
//
// Request dispatch: one parsed phone message for one session, handled before the next is read.

#include <boost/asio/awaitable.hpp>

#include "protocol/client_msg.hpp"

namespace ks {

struct Session;

// Handles `msg` and tells the session loop whether to go on: false only after a PIN
// lock-out (or a refused try during the cool-down) and after a PIN pairing whose trusted
// device could not be saved.
boost::asio::awaitable<bool> dispatch_message(Session& session, ClientMsg msg);

}  // namespace ks
