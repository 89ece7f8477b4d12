#pragma once
// A session driven through its two queues, with a real server state: a trust
// store in a scratch folder, a real injector queue whose requests the test
// reads, the broadcasts and the screen hub.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../support/scratch.hpp"
#include "config/config.hpp"
#include "config/pin.hpp"
#include "dispatch/handler.hpp"
#include "server/session.hpp"
#include "server/session_loop.hpp"
#include "state/state.hpp"

namespace ks::ws_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Scratch = test_support::ScratchDir;
using test_support::ScopedEnv;

inline std::shared_ptr<ServerState> make_state(const std::filesystem::path& dir, InjectorSender injector) {
  Config cfg;
  cfg.server_id = "srv-1";
  cfg.name = "Desk";
  cfg.port = 1978;
  cfg.path = dir / "config.json";
  return std::make_shared<ServerState>(ServerState::Parts{
      .config = std::move(cfg),
      .pairing = new_pairing_pin(),
      .injector = std::move(injector),
      .focus_sender = Broadcast<FocusChange>::channel(kFocusBroadcastSlots).first,
      .clipboard_sender = Broadcast<SharedMessage>::channel(kClipboardBroadcastSlots).first,
      .screen = new_screen_hub(),
      .unpair_sender = Broadcast<UnpairNotice>::channel(kUnpairBroadcastSlots).first,
  });
}

// The phone's side of one session.
struct Phone {
  Scratch dir;
  asio::io_context io;
  std::optional<InjectorReceiver> injector_rx;
  std::shared_ptr<ServerState> state;
  IncomingSender to_server;
  OutgoingReceiver from_server;
  std::optional<Status> ended;

  Phone() {
    auto [tx, rx] = make_injector_queue();
    injector_rx.emplace(std::move(rx));
    state = make_state(dir.path(), std::move(tx));
  }

  // Runs the whole session.
  void start() {
    auto [in_tx, in_rx] = make_queue<IncomingFrame>(kConnectionQueueSlots);
    auto [out_tx, out_rx] = make_queue<Outgoing>(kConnectionQueueSlots);
    to_server = std::move(in_tx);
    from_server = std::move(out_rx);
    asio::co_spawn(io, run_session(state, dispatch_handler(), std::move(in_rx), std::move(out_tx)),
                   [this](std::exception_ptr e, Status s) {
                     if (e) std::rethrow_exception(e);
                     ended = std::move(s);
                   });
  }

  std::string trusted_token(const std::string& device_id) {
    return *add_trusted_device(SharedConfig{state->config_mutex, state->config}, device_id, "Phone");
  }

  void text(const std::string& t) { ASSERT_TRUE(to_server.try_send(IncomingFrame{IncomingFrame::Text{t}})); }
  void binary(std::vector<std::uint8_t> b) {
    ASSERT_TRUE(to_server.try_send(IncomingFrame{IncomingFrame::Binary{std::move(b)}}));
  }
  void hello(const std::string& device_id, std::optional<std::string> token = std::nullopt, int proto = 1) {
    text(fmt::format(R"({{"t":"hello","proto":{},"device_id":"{}","device_name":"Pixel"{}}})", proto, device_id,
                     token ? fmt::format(R"(,"token":"{}")", *token) : ""));
  }
  // The phone goes away.
  void hang_up() { to_server = {}; }

  template <class Done>
  void run_until(Done done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
  }

  // The next item the session queued, waiting up to `limit`.
  std::optional<Outgoing> next(std::chrono::milliseconds limit = 3000ms) {
    std::optional<Outgoing> got;
    run_until([&] { return (got = from_server.try_receive()).has_value(); }, limit);
    return got;
  }
  // The next JSON message; fails the test on a binary frame or none.
  ServerMsg next_msg(std::chrono::milliseconds limit = 3000ms) {
    auto item = next(limit);
    if (!item) {
      ADD_FAILURE() << "no message";
      return ServerMsg::Error{"test", "no message"};
    }
    if (auto* j = std::get_if<Outgoing::Json>(&item->value)) return j->msg;
    ADD_FAILURE() << "a binary frame instead of a message";
    return ServerMsg::Error{"test", "binary"};
  }
  void wait_end(std::chrono::milliseconds limit = 3000ms) {
    run_until([&] { return ended.has_value(); }, limit);
  }
  // Every request the session put on the injector queue (ends the state's sender).
  std::vector<InjectorRequest> injected() {
    state.reset();
    std::vector<InjectorRequest> out;
    while (auto r = injector_rx->receive()) out.push_back(std::move(*r));
    return out;
  }
};

}  // namespace ks::ws_testing
