#pragma once
// What the injector thread drives: one way of getting input into the desktop.

#include <optional>
#include <string>

#include "error.hpp"
#include "input/input_event.hpp"

namespace ks {

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual Status apply(const InputEvent& event) = 0;
  // Called once when the queue has closed; an optional summary for the log.
  virtual std::optional<std::string> shutdown() = 0;
};

}  // namespace ks
