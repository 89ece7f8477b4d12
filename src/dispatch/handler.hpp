#pragma once
// The session handler that start-up hands to the WebSocket service: the welcome and request dispatch.

#include "server/session_handler.hpp"

namespace ks {

SessionHandlerPtr dispatch_handler();

}  // namespace ks
