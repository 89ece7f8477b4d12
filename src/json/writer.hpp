#pragma once
// A JSON writer that appends to a string: compact (no whitespace at all) or
// pretty (two-space indent, ": " after keys, "[]" and "{}" for empty
// containers, no line break after the last character).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ks::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next value inside an object.
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void integer(std::int64_t i);
  void uinteger(std::uint64_t u);

 private:
  void before_value();
  void close(char c);
  void newline_indent();

  std::string& out_;
  Style style_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

// Appends `s` as a JSON string: quotation mark, backslash and control
// characters escaped, every other byte as it is.
void write_string(std::string& out, std::string_view s);

}  // namespace ks::json
