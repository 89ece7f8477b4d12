#pragma once
// The level filter read from KESTROWN_LOG: levels and target=level directives.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "logging/log.hpp"

namespace ks::log {

class Filter {
 public:
  // "info", "debug,kestrown_server::server=trace", ...: levels and target=level directives.
  // Targets that no directive names get the level given alone, else errors only. An empty text
  // is "info"; the error names the first directive that is neither form.
  static Result<Filter> read(std::string_view text);
  // The same, with "info" in place of an invalid text.
  static Filter parse(std::string_view text);
  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max;             // 0 = off
  };
  std::vector<Directive> directives_;  // most specific target first
  int most_verbose_ = 0;               // no directive admits a level above this one
};

}  // namespace ks::log
