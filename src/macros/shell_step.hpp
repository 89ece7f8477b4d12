#pragma once
// The macro shell step: the one place where a phone's text runs through a shell,
// and only when the server was started with --allow-shell.

#include <string>

#include "error.hpp"

namespace ks {

// Runs `/bin/sh -c cmd` in the home folder; a failure carries the exit code and the start of stderr.
Status shell_step_job(const std::string& cmd);

}  // namespace ks
