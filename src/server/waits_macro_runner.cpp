/*
 * Reports a macro run over the outgoing channel. It logs the run and acks an empty macro at once.
 * Otherwise it logs a warning naming the first step's kind, then sends a running and a failed
 * progress for step 0, followed by a nack.
 */
#include "server/waits_macro_runner.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "server/dispatch_replies.hpp"

namespace ks::waiting {

boost::asio::awaitable<void> run_macro(std::string name, std::vector<MacroStep> steps, std::uint64_t id,
                                       InjectorSender, OutgoingSender out, bool, bool) {
  log::event(log::Level::Info, "kestrown_server::macros", "running macro",
             {{"macro_name", name}, {"steps", std::to_string(steps.size())}});
  if (steps.empty()) {
    co_await queue_message(out, reply::ack(id));
    co_return;
  }
  const std::string kind(macro_step_kind(steps.front()));
  const std::string why = "macro steps are not available in this build yet";
  log::event(log::Level::Warn, "kestrown_server::macros", "macro step failed: " + why,
             {{"macro_name", name}, {"step", "0"}, {"kind", kind}});
  co_await queue_message(out, reply::macro_progress(id, 0, steps.size(), "running"));
  co_await queue_message(out, reply::macro_progress(id, 0, steps.size(), "failed"));
  // The nack code joins the macro_step_ prefix to the step kind, and the message counts steps from
  // 1, so step index 0 reads as step 1.
  co_await queue_message(out, reply::nack(id, "macro_step_" + kind, fmt::format("step 1 ({}): {}", kind, why)));
}

}  // namespace ks::waiting
