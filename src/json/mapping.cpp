/*
 * Gives the non-template decode overloads for bool, string and double, plus the two length texts
 * that the record readers use. Each decode checks the value's kind, writes the target only on a
 * match, and otherwise returns invalid_type with a fixed expected word.
 */
#include "json/mapping.hpp"

namespace ks::json {

Status decode(const Value& v, bool& out) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return {};
}

Status decode(const Value& v, std::string& out) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  out = v.text;
  return {};
}

Status decode(const Value& v, double& out) {
  switch (v.kind) {
    // A double target also accepts integers; a u64 above 2^53 is rounded to the nearest double.
    case Kind::PosInt: out = static_cast<double>(v.uint); return {};
    case Kind::NegInt: out = static_cast<double>(v.sint); return {};
    case Kind::Float: out = v.real; return {};
    default: return invalid_type(v, "f64");
  }
}

std::string record_length_text(std::string_view name, std::size_t fields) {
  return fmt::format("{} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

Error too_many_elements(std::size_t elements, std::size_t fields, Pos pos) {
  // For 5 elements against 3 fields this gives "invalid length 5, expected 3 elements in
  // sequence".
  return invalid_length(elements, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s"), pos);
}

}  // namespace ks::json
