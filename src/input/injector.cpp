/*
 * Runs the injector thread. The thread opens the backend, then takes requests from the queue in
 * order, logs each, applies it to the backend and sends the outcome to any request that carries a
 * reply sender. Pointer events arrive in floods, so they are logged at Info once per thousand and
 * otherwise only at Debug; every other event is logged at Info. When the queue closes, the loop
 * ends and the backend's shutdown summary is logged.
 */
#include "input/injector.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "input/status_texts.hpp"
#include "logging/log.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server::input";

void log_pointer_event(std::uint64_t& count, const InputEvent& event) {
  // The count is incremented before the test, so the first Info line comes at the thousandth
  // pointer event, not the first.
  if (++count % 1000 == 0 && log::enabled(log::Level::Info, kTarget)) {
    log::event(log::Level::Info, kTarget, "still receiving pointer events",
               {{"pointer_events", std::to_string(count)}});
  }
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::event(log::Level::Debug, kTarget, "inject", {{"cmd", debug_form(event)}});
  }
}

}  // namespace

void serve_injector_queue(InjectorReceiver& receiver, InputBackend& backend) {
  std::uint64_t pointer_events = 0;
  bool first = true;
  while (auto request = receiver.receive()) {
    const InputEvent& event = request->event;
    // Whatever it is: a key, a click or a move.
    if (std::exchange(first, false)) log::info(kTarget, "first input from a phone received, handing it to the backend");
    if (is_pointer_event(event)) {
      log_pointer_event(pointer_events, event);
    } else {
      log::event(log::Level::Info, kTarget, "inject", {{"cmd", debug_form(event)}});
    }
    Status result = backend.apply(event);
    if (!result) {
      log::event(log::Level::Warn, kTarget, fmt::format("injection failed: {}", result.error().message()),
                 {{"cmd", debug_form(event)}});
    }
    // A failed apply still reaches the reply waiter after the warning, so the waiter sees the same
    // error.
    if (request->reply) std::move(*request->reply).send(std::move(result));
  }
  if (auto summary = backend.shutdown()) log::info(kTarget, "injector shutting down; {}", *summary);
}

void run_injector(InjectorReceiver receiver, const BackendOpener& open) {
  auto backend = open();
  serve_injector_queue(receiver, *backend);
}

InjectorSender spawn_injector(BackendOpener open) {
  auto [sender, receiver] = make_injector_queue();
  try {
    // The receiver and opener move into the thread, and the thread is detached, so nothing joins
    // it. Its body returns once the queue closes and the serve loop ends.
    std::thread([r = std::move(receiver), open = std::move(open)]() mutable {
      pthread_setname_np(pthread_self(), "input-injector");
      run_injector(std::move(r), open);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Error: spawn injector thread: %s\n", e.what());
    std::exit(1);
  }
  return sender;
}

}  // namespace ks
