#pragma once
// config.json's text: the record in its pretty form, and the strict typed reading of it.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error.hpp"

namespace ks::config {

// Keys in declared order, two-space indent, "[]" for an empty list, no final line break.
std::string to_json_text(const Config& cfg);
// The record without its path; the error carries the reader's message.
Result<Config> from_json_text(std::string_view text);

}  // namespace ks::config
