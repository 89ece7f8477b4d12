#include "dispatch/handler.hpp"

#include "dispatch/banner.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/welcome.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/session.hpp"

namespace ks {

namespace {

// Off the I/O thread: the banner may wait for the input backend and for the console.
boost::asio::awaitable<void> banner_again(Session& s) {
  co_await run_blocking("print_banner", [state = s.state] {
    print_banner(*state);
    return true;
  });
}

}  // namespace

SessionHandlerPtr dispatch_handler() {
  return std::make_shared<const SessionHandler>(SessionHandler{
      [](Session& s) { return send_welcome(s); },
      [](Session& s, ClientMsg msg) { return dispatch_message(s, std::move(msg)); }, banner_again});
}

}  // namespace ks
