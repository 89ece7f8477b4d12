#pragma once
// One step of a phone's macro, its kind in "k" by name or by number 0..6.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json/value.hpp"

namespace ks {

struct MacroStep {
  struct Shortcut {
    std::vector<std::string> mods;
    std::string key;
    bool operator==(const Shortcut&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Delay {
    std::uint64_t ms = 0;
    bool operator==(const Delay&) const = default;
  };
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct App {
    std::string app;
    bool operator==(const App&) const = default;
  };
  struct Media {
    std::string act;
    std::optional<std::int64_t> value;
    bool operator==(const Media&) const = default;
  };
  struct Shell {
    std::string cmd;
    bool operator==(const Shell&) const = default;
  };
  // In the order of their numbers on the wire.
  using Variant = std::variant<Shortcut, Text, Delay, Url, App, Media, Shell>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  MacroStep(T&& v) : value(std::forward<T>(v)) {}
  MacroStep() = default;

  Variant value;
  bool operator==(const MacroStep&) const = default;
};

// "shortcut", "text", "delay", "url", "app", "media", "shell".
std::string_view macro_step_kind(const MacroStep& step);

// Reads one element of a macro_run's "steps".
Result<MacroStep> parse_macro_step(const json::Value& v);

Status decode(const json::Value& v, MacroStep& out);

}  // namespace ks
