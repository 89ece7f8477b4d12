#pragma once
// The two process-wide input texts: what injects input, and a warning for the user.

#include <chrono>
#include <optional>
#include <string>

namespace ks {

// Logs INFO "input: {}" and keeps the description.
void record_input_backend(std::string description);
void set_input_notice(std::string notice);
std::optional<std::string> input_notice();
std::optional<std::string> input_backend_description();
// The description as soon as it is recorded, or none once `limit` has passed without one.
std::optional<std::string> wait_for_input_backend(std::chrono::milliseconds limit);

}  // namespace ks
