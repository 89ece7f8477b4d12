#pragma once
// The reader's error texts, worded the way typed JSON mappings usually word
// them. Each builder appends " at line L column C" when the position is known.

#include <span>
#include <string_view>

#include "error.hpp"
#include "json/value.hpp"

namespace ks::json {

// "string \"abc\"", "integer `5`", "floating point `1.5`", "null", "sequence", "map", ...
// A text between double quotes with quotes, backslashes and control characters escaped,
// cut after 128 characters (then ending in "…").
std::string quoted_debug(std::string_view s);
std::string describe(const Value& v);

Error with_pos(std::string message, Pos pos);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type_at(const Value& found, std::string_view expected, Pos pos);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, Pos pos);
Error missing_field(std::string_view name, Pos pos);
Error duplicate_field(std::string_view name, Pos pos);
Error unknown_variant(std::string_view got, std::span<const std::string_view> names, Pos pos);

}  // namespace ks::json
