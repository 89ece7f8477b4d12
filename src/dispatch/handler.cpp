/*
 * Builds one shared, immutable session handler whose three callbacks send the welcome, dispatch
 * each message and reprint the banner.
 */
#include "dispatch/handler.hpp"

#include "dispatch/banner.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/welcome.hpp"
#include "server/session.hpp"

namespace ks {

SessionHandlerPtr dispatch_handler() {
  return std::make_shared<const SessionHandler>(SessionHandler{
      [](Session& s) { return send_welcome(s); },
      [](Session& s, ClientMsg msg) { return dispatch_message(s, std::move(msg)); },
      [](Session& s) { return reprint_banner(s.state); }});
}

}  // namespace ks
