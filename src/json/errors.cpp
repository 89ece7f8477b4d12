/*
 * Builds the error texts for reading and mapping. describe names a value's kind, adding its
 * content for scalars. quoted_debug escapes and quotes a text, and float_text prints a double so
 * it never reads as an integer. Each builder formats its message and passes it to with_pos, which
 * adds " at line L column C" only when the position is known. unknown_variant also words the list
 * of accepted names by how many there are.
 */
#include "json/errors.hpp"

#include <cmath>

#include "quote.hpp"

namespace ks::json {
namespace {

// Shortest text that reads back to the same double, always with a decimal
// point or an exponent so that it never looks like an integer.
std::string float_text(double d) {
  // Non-finite doubles get fixed words, so the format and suffix steps below only ever see finite
  // numbers.
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (std::isnan(d)) return "NaN";
  std::string s = fmt::format("{}", d);
  // fmt writes large exponents with a plus sign. For 1e20 it gives "1e+20", and erasing the
  // character after 'e' turns that into "1e20".
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  // A whole double such as 5.0 prints as "5" and becomes "5.0", while "1e20" already has an
  // exponent and is kept as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string quoted_debug(std::string_view whole) {
  bool cut = false;
  // quoted_part gives the part of the text to show and sets `cut` when it shortened it, so the
  // ellipsis goes inside the closing quote.
  const std::string_view s = quoted_part(whole, cut);
  std::string out = "\"";
  // Reading bytes as unsigned char keeps UTF-8 bytes at 0x80 and above out of the
  // control-character test, so they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (cut) out += "…";
  out += '"';
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::PosInt: return fmt::format("integer `{}`", v.uint);
    case Kind::NegInt: return fmt::format("integer `{}`", v.sint);
    case Kind::Float: return fmt::format("floating point `{}`", float_text(v.real));
    case Kind::String: return "string " + quoted_debug(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Every enumerator returns above, so this is reached only for a kind value outside the enum.
  return "value";
}

Error with_pos(std::string message, Pos pos) {
  if (pos.known()) message += fmt::format(" at line {} column {}", pos.line, pos.column);
  return Error(std::move(message));
}

Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_at(found, expected, found.end);
}

Error invalid_type_at(const Value& found, std::string_view expected, Pos pos) {
  return with_pos(fmt::format("invalid type: {}, expected {}", describe(found), expected), pos);
}

Error invalid_value(const Value& found, std::string_view expected) {
  return with_pos(fmt::format("invalid value: {}, expected {}", describe(found), expected), found.end);
}

Error invalid_length(std::size_t length, std::string_view expected, Pos pos) {
  return with_pos(fmt::format("invalid length {}, expected {}", length, expected), pos);
}

Error missing_field(std::string_view name, Pos pos) {
  return with_pos(fmt::format("missing field `{}`", name), pos);
}

Error duplicate_field(std::string_view name, Pos pos) {
  return with_pos(fmt::format("duplicate field `{}`", name), pos);
}

Error unknown_variant(std::string_view got, std::span<const std::string_view> names, Pos pos) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    // With three names a, b and c this gives "expected one of `a`, `b`, `c`".
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  bool cut = false;
  const std::string_view shown = quoted_part(got, cut);
  // The ellipsis for a shortened tag goes inside the backticks, right after the shown part.
  return with_pos(fmt::format("unknown variant `{}{}`, {}", shown, cut ? "…" : "", expected), pos);
}

}  // namespace ks::json
