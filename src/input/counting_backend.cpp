/*
 * Counts applied events in four groups and renders them as a one-line summary. The summary is
 * logged every hundred events and returned at shutdown. No event ever fails.
 */
#include "input/counting_backend.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace ks {

Status CountingBackend::apply(const InputEvent& event) {
  const auto& v = event.value;
  if (std::holds_alternative<InputEvent::MoveRel>(v) || std::holds_alternative<InputEvent::MoveAbs>(v)) {
    ++moves_;
  } else if (std::holds_alternative<InputEvent::Scroll>(v)) {
    ++scrolls_;
  } else if (std::holds_alternative<InputEvent::Click>(v) || std::holds_alternative<InputEvent::ButtonDir>(v)) {
    ++clicks_;
  } else {
    ++keys_;  // Text and Combo, one per event whatever its length
  }
  // The test uses the sum of all four counters, so the log line comes on every hundredth event of
  // any kind. For example, 60 moves and 40 keys trigger it.
  if ((moves_ + scrolls_ + clicks_ + keys_) % 100 == 0 && log::enabled(log::Level::Info, "kestrown_server::input")) {
    log::event(log::Level::Info, "kestrown_server::input", "dry-run", {{"counters", counters()}});
  }
  return {};
}

std::optional<std::string> CountingBackend::shutdown() { return counters(); }

std::string CountingBackend::counters() const {
  return fmt::format("moves={} scrolls={} clicks={} keys={}", moves_, scrolls_, clicks_, keys_);
}

}  // namespace ks
