#pragma once
// Stand-in for the macro runner until it is built: an empty macro succeeds, any other
// fails at its first step, reported as the runner reports a step it cannot run.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "input/injector_queue.hpp"
#include "server/macro_step.hpp"
#include "server/outgoing.hpp"

namespace ks::waiting {

boost::asio::awaitable<void> run_macro(std::string name, std::vector<MacroStep> steps, std::uint64_t id,
                                       InjectorSender injector, OutgoingSender out, bool dry_run, bool allow_shell);

}  // namespace ks::waiting
