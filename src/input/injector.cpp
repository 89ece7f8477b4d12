#include "input/injector.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "input/counting_backend.hpp"
#include "input/status_texts.hpp"
#include "linux/backend_choice.hpp"
#include "logging/log.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server::input";

void log_pointer_event(std::uint64_t& count, const InputEvent& event) {
  if (count++ == 0) {
    log::info(kTarget, "the phone is moving the pointer, first event received and handed to the backend");
  } else if (count % 1000 == 0 && log::enabled(log::Level::Info, kTarget)) {
    log::event(log::Level::Info, kTarget, "still receiving pointer events",
               {{"pointer_events", std::to_string(count)}});
  }
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::event(log::Level::Debug, kTarget, "inject", {{"cmd", debug_form(event)}});
  }
}

}  // namespace

std::unique_ptr<InputBackend> open_input_backend(bool dry_run) {
  if (dry_run) {
    record_input_backend("nothing, dry-run counts events instead of injecting them");
    return std::make_unique<CountingBackend>();
  }
  auto chosen = choose_input_backend();
  if (chosen) return std::move(chosen.value());
  std::string chain = chosen.error().full();
  set_input_notice(chain);
  log::error(kTarget, "input backend unavailable ({}); falling back to dry-run", chain);
  record_input_backend("nothing, the cursor will not move");
  return std::make_unique<CountingBackend>();
}

void serve_injector_queue(InjectorReceiver& receiver, InputBackend& backend) {
  std::uint64_t pointer_events = 0;
  while (auto request = receiver.receive()) {
    const InputEvent& event = request->event;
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
    if (request->reply) std::move(*request->reply).send(std::move(result));
  }
  if (auto summary = backend.shutdown()) log::info(kTarget, "injector shutting down; {}", *summary);
}

void run_injector(InjectorReceiver receiver, bool dry_run) {
  auto backend = open_input_backend(dry_run);
  serve_injector_queue(receiver, *backend);
}

InjectorSender spawn_injector(bool dry_run) {
  auto [sender, receiver] = make_injector_queue();
  try {
    std::thread([r = std::move(receiver), dry_run]() mutable {
      pthread_setname_np(pthread_self(), "input-injector");
      run_injector(std::move(r), dry_run);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Error: spawn injector thread: %s\n", e.what());
    std::exit(1);
  }
  return sender;
}

}  // namespace ks
