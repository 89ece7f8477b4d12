#pragma once
// macros/: running a phone's macros step by step over the session's outgoing queue.
//
// Runs a phone's macro step by step, reporting each step and ending with ack or nack.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "input/injector_queue.hpp"
#include "protocol/macro_step.hpp"
#include "server/outgoing.hpp"

namespace ks {

inline constexpr std::uint64_t kMaxDelayMs = 60000;

// Its own task: it is not cancelled when the session ends; a closed queue only drops its messages.
boost::asio::awaitable<void> run_macro(std::string name, std::vector<MacroStep> steps, std::uint64_t id,
                                       InjectorSender injector, OutgoingSender out, bool dry_run, bool allow_shell);

// Queues the event with a reply channel and waits up to `wait` for the injector's answer.
boost::asio::awaitable<Status> inject_and_wait(const InjectorSender& injector, InputEvent event,
                                               std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace ks
