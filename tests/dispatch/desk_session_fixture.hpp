#pragma once
// A real Session with its ServerState, outgoing queue and injector queue, for dispatch tests.
// The injector queue is served by a thread that answers as the test says.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/desk_fixtures.hpp"
#include "dispatch/dispatch.hpp"
#include "input/injector_queue.hpp"
#include "input/status_texts.hpp"
#include "protocol/client_msg.hpp"
#include "server/session.hpp"
#include "state/state.hpp"

namespace ks::testing_desk {

enum class Injector { Applies, Fails, Silent, Gone };

class DispatchRig {
 public:
  explicit DispatchRig(bool dry_run = true, Injector injector = Injector::Applies) {
    init_test_logging();
    record_input_backend("nothing, dry-run counts events instead of injecting them");
    auto [tx, rx] = make_injector_queue();
    ServerState::Parts parts{
        Config{"5f0c4c1e-0000-4000-8000-000000000001", "Desk", 1978, {}, dir.path() / "config.json"},
        PairingPin{"1234", 5},
        tx,
        {},
        {},
        new_screen_hub(StreamThreads{[this](auto) { capture_starts++; return true; },
                                     [this](auto) { cursor_starts++; return true; }}),
        {},
        dry_run,
        false};
    state = std::make_shared<ServerState>(std::move(parts));
    auto [out_tx, out_rx] = make_queue<Outgoing>(kConnectionQueueSlots);
    outgoing = std::move(out_rx);
    session = std::make_unique<Session>(std::move(out_tx), state);
    session->device_name = "Pixel";
    session->device_id = "dev-1";
    if (injector == Injector::Gone) return;  // the receiver goes with this scope: the queue is closed
    injector_thread = std::thread([this, injector, rx = std::move(rx)]() mutable {
      while (auto request = rx.receive()) {
        {
          std::lock_guard lock(m);
          events.push_back(debug_form(request->event));
        }
        if (!request->reply) continue;
        if (injector == Injector::Applies) std::move(*request->reply).send({});
        if (injector == Injector::Fails) std::move(*request->reply).send(Error("bad key").context("typing"));
        if (injector == Injector::Silent) held_replies.push_back(std::move(*request->reply));
      }
    });
  }

  ~DispatchRig() {
    session.reset();
    state.reset();
    outgoing = {};
    if (injector_thread.joinable()) injector_thread.join();
  }

  // Dispatches one message given as JSON and runs the runtime until every task it started ended.
  bool dispatch(std::string_view json) {
    auto msg = parse_client_msg(json);
    EXPECT_TRUE(msg.ok()) << json;
    bool go_on = false;
    boost::asio::co_spawn(io, dispatch_message(*session, std::move(*msg)), [&](std::exception_ptr e, bool r) {
      EXPECT_FALSE(e);
      go_on = r;
    });
    io.run();
    io.restart();
    return go_on;
  }

  // What was queued for the phone since the last call, as the writer would send it.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto item = outgoing.try_receive()) {
      std::string text;
      if (auto* json = std::get_if<Outgoing::Json>(&item->value)) serialize_server_msg(json->msg, text);
      if (auto* shared = std::get_if<Outgoing::Shared>(&item->value)) text = *shared->text;
      out.push_back(text);
    }
    return out;
  }

  // The events the injector took, once there are `count` of them (or after 2 s).
  std::vector<std::string> injected(size_t count = 0) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m);
        if (events.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(m);
    return events;
  }

  ScratchDir dir;
  boost::asio::io_context io;
  std::shared_ptr<ServerState> state;
  OutgoingReceiver outgoing;
  std::unique_ptr<Session> session;
  std::atomic<int> capture_starts{0};
  std::atomic<int> cursor_starts{0};

 private:
  std::thread injector_thread;
  std::mutex m;
  std::vector<std::string> events;
  std::vector<ReplySender> held_replies;  // never answered, dropped at the end
};

}  // namespace ks::testing_desk
