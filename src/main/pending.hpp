#pragma once
// Start-up steps whose features are not built yet. Each fails plainly, so that a
// run that needs one stops with a clear error instead of pretending to work.

#include <filesystem>
#include <string>

#include "error.hpp"
#include "main/cli.hpp"

namespace ks {

// Loading the configuration, the operations on it and serving.
Status run_with_config(const Args& args);

}  // namespace ks
