#pragma once
// A serving run, from the injector thread to the idle main thread.

#include "config/config.hpp"
#include "error.hpp"
#include "main/cli.hpp"

namespace ks {

// Starts every part of the server with the loaded configuration (--name, --port and
// --reset-trusted already applied) and never returns unless a step fails.
Status serve(Config cfg, const Args& args);

}  // namespace ks
