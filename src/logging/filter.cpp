#include "logging/filter.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "quote.hpp"

namespace ks::log {
namespace {

std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

// `target` lies under `prefix` when equal or continued by "::".
bool under(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

Result<Filter> Filter::read(std::string_view text) {
  Filter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view target;
    std::string_view word = part;
    if (eq != std::string_view::npos) {
      target = trim(part.substr(0, eq));
      word = trim(part.substr(eq + 1));
      if (!valid_target(target))
        return Error(fmt::format("{} is neither a level (off, error, warn, info, debug, trace) nor target=level",
                                 quote_text(part)));
    }
    // A word that is no level ("warning", "verbose", "1") is a mistake, not a target to trace.
    std::optional<int> level = parse_level(word);
    if (!level)
      return Error(fmt::format("{} is not a level (error, warn, info, debug, trace, off)", escape_control(word)));
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return parse("info");
  // Later directives for the same target win; longer targets are more specific.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  bool has_default = std::any_of(f.directives_.begin(), f.directives_.end(),
                                 [](const Directive& d) { return d.target.empty(); });
  if (!has_default) f.directives_.push_back({"", 1});
  for (const auto& d : f.directives_) f.most_verbose_ = std::max(f.most_verbose_, d.max);
  return f;
}

Filter Filter::parse(std::string_view text) {
  auto f = read(text);
  return f ? std::move(*f) : parse("info");
}

bool Filter::allows(Level level, std::string_view target) const {
  // The usual question on a busy path is a debug line at the default level: no target to look at.
  if (static_cast<int>(level) > most_verbose_) return false;
  for (auto it = directives_.begin(); it != directives_.end(); ++it) {
    if (!under(target, it->target)) continue;
    // Among equally specific directives, the last one written counts.
    auto last = it;
    for (auto j = it + 1; j != directives_.end() && j->target == it->target; ++j) last = j;
    return static_cast<int>(level) <= last->max;
  }
  return false;
}

}  // namespace ks::log
