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
#include "runtime/job_slots.hpp"
#include "server/outgoing.hpp"

namespace ks {

inline constexpr std::uint64_t kMaxDelayMs = 60000;

// Its own task: it is not cancelled when the session ends; a closed queue only drops its messages.
// Each step that runs a blocking job (url, app, media, shell) first waits for one of `jobs`,
// the session's slots, so a phone's macros together run no more jobs than its other requests.
boost::asio::awaitable<void> run_macro(std::string name, std::vector<MacroStep> steps, std::uint64_t id,
                                       InjectorSender injector, OutgoingSender out, bool dry_run, bool allow_shell,
                                       std::shared_ptr<JobSlots> jobs);

// Queues the event with a reply channel and waits up to `wait` for the injector's answer.
boost::asio::awaitable<Status> inject_and_wait(const InjectorSender& injector, InputEvent event,
                                               std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace ks
