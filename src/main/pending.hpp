#pragma once
// Start-up steps whose features are not built yet. Each fails plainly, so that a
// run that needs one stops with a clear error instead of pretending to work.

#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "error.hpp"
#include "main/cli.hpp"

namespace ks {

// Serving with the loaded configuration, once --name, --port and --reset-trusted are applied.
Status serve(Config cfg, const Args& args);

}  // namespace ks
