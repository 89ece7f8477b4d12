#pragma once
// The level filter read from KESTROWN_LOG: levels and target=level directives.

#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace ks::log {

class Filter {
 public:
  // "info", "debug,kestrown_server::server=trace", ...; an invalid text gives "info".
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
