/*
 * Parses JSON in a single pass with recursive descent over a string_view. Parser keeps a cursor
 * plus line bookkeeping, and value dispatches on the first character to the literal, number,
 * string or container readers. elements and members handle brackets, commas and trailing commas,
 * and a callback reads each item. Nesting depth is a countdown passed by value into each level,
 * and values_left_ caps the number of values read. read_document builds a whole Value tree.
 * read_tagged_document reads the outer object or array itself, takes the tag out and resolves it
 * with variant_index, and keeps the other members or elements as Values.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/errors.hpp"
#include "utf8.hpp"

namespace ks::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four UTF-8 bytes; for example 0xE9 is below 0x800, so it becomes
// 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  // A max_values of 0 means no cap: the count starts at the largest size_t.
  Parser(std::string_view text, bool positions, std::size_t max_values = 0)
      : s_(text), positions_(positions), values_left_(max_values == 0 ? std::numeric_limits<std::size_t>::max() : max_values) {}

  Status document(Value& out) {
    skip_ws();
    // enter decrements before it tests for zero, so starting at kMaxDepth + 1 allows exactly
    // kMaxDepth nested containers and fails on the next one.
    if (auto st = value(out, kMaxDepth + 1); !st) return st;
    return end_of_text();
  }

  Status tagged(const TagSpec& tags, TaggedDocument& out) {
    skip_ws();
    // Only an object or array can carry a tag. Any other value is parsed in full so that the type
    // error can describe it, and that error points at its last character.
    if (at_end()) return eof("EOF while parsing a value");
    char c = s_[i_];
    if (c == '{') return tagged_object(tags, out);
    if (c == '[') return tagged_array(tags, out);
    Value v;
    if (auto st = value(v, kMaxDepth + 1); !st) return st;
    return invalid_type_at(v, tags.enum_text, last());
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  // Columns are 1-based: the character at offset k on a line starting at line_start_ is in column
  // k - line_start_ + 1.
  Pos pos_of(std::size_t k) const { return {line_, k - line_start_ + 1}; }
  // The last character read.
  Pos last() const { return i_ == 0 ? Pos{line_, 0} : pos_of(i_ - 1); }

  Error fail(std::size_t k, std::string_view msg) const { return with_pos(std::string(msg), pos_of(k)); }
  // The end-of-text column is the number of characters on the last line, which is the column of
  // its last character.
  Error eof(std::string_view msg) const { return with_pos(std::string(msg), {line_, s_.size() - line_start_}); }

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) {
      // Raw newlines are refused inside strings, so whitespace is the only place a line can end
      // and the only place line_ needs updating.
      if (s_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

  Status end_of_text() {
    skip_ws();
    if (!at_end()) return fail(i_, "trailing characters");
    return {};
  }

  void finish(Value& v) {
    // A value's end is its last character, such as its closing quote or bracket.
    if (positions_) v.end = last();
  }

  // Enters an array or object at s_[i_]; `depth` counts the levels still allowed.
  Status enter(int& depth) {
    ++i_;
    // The cursor has already moved past the bracket, so the error points back at the bracket
    // itself.
    if (--depth == 0) return fail(i_ - 1, "recursion limit exceeded");
    return {};
  }

  Status value(Value& out, int depth) {
    if (at_end()) return eof("EOF while parsing a value");
    // Every value counts, containers and nested values alike. With a cap of 3 the counter goes 3,
    // 2, 1, 0, and the fourth value fails.
    if (values_left_-- == 0) return fail(i_, "too many values");
    switch (s_[i_]) {
      case 'n': out.kind = Kind::Null; return literal("null", out);
      // The kind is set before the spelling is checked; on a mismatch the error is returned and
      // the half-set value is left unused.
      case 't': out.kind = Kind::Bool, out.boolean = true; return literal("true", out);
      case 'f': out.kind = Kind::Bool, out.boolean = false; return literal("false", out);
      case '"': {
        ++i_;
        out.kind = Kind::String;
        if (auto st = string(out.text); !st) return st;
        finish(out);
        return {};
      }
      case '[': {
        if (auto st = enter(depth); !st) return st;
        out.kind = Kind::Array;
        // Each item is added first and then parsed in place. On an error the partial item stays in
        // `out`, but the error is returned.
        auto st = elements([&](std::size_t) {
          out.items.emplace_back();
          return value(out.items.back(), depth);
        });
        if (!st) return st;
        finish(out);
        return {};
      }
      case '{': {
        if (auto st = enter(depth); !st) return st;
        out.kind = Kind::Object;
        auto st = members([&](std::string&& key, Pos key_end) {
          // Phone messages hold a few members; one allocation serves most objects.
          if (out.members.empty()) out.members.reserve(4);
          // Key positions are kept only when positions are on; otherwise the member gets a default
          // Pos.
          out.members.push_back(Member{std::move(key), positions_ ? key_end : Pos{}, {}});
          return value(out.members.back().value, depth);
        });
        if (!st) return st;
        finish(out);
        return {};
      }
      default:
        // Only '-' or a digit can start a number, so "+1" and ".5" fail with "expected value".
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number(out);
        return fail(i_, "expected value");
    }
  }

  Status literal(std::string_view word, Value& out) {
    for (char c : word) {
      if (at_end()) return eof("EOF while parsing a value");
      if (s_[i_] != c) return fail(i_, "expected ident");
      ++i_;
    }
    finish(out);
    return {};
  }

  Status number(Value& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return eof("EOF while parsing a value");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero followed by another digit is refused; "01" fails at the '1'.
      if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return fail(i_, "invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
        unsigned d = static_cast<unsigned>(s_[i_] - '0');
        // Overflow is tested before multiplying. For 2^64 the last step has magnitude
        // 1844674407370955161 and d = 6, which exceeds (max - 6) / 10, so the number is read as a
        // float.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++i_;
      }
    } else {
      return fail(i_, "invalid number");
    }
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      if (auto st = digits(); !st) return st;
      is_float = true;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto st = digits(); !st) return st;
      is_float = true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // A number stays an integer only with no fraction, no exponent and no overflow, and a negative
    // one only with a magnitude from 1 to 2^63. "-0" therefore becomes the float -0.0 and keeps
    // its sign.
    if (!is_float && !overflow && !(negative && (magnitude == 0 || magnitude > kMinMagnitude))) {
      if (negative) {
        out.kind = Kind::NegInt;
        // 2^63 cannot be negated as an int64, so its negative is assigned as the minimum directly.
        out.sint = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
      } else {
        out.kind = Kind::PosInt;
        out.uint = magnitude;
      }
      finish(out);
      return {};
    }
    out.kind = Kind::Float;
    // from_chars reads the whole token, sign included, and must stop exactly at i_.
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out.real);
    // Out of range covers both very large and very small numbers. overflows tells them apart:
    // "1e400" fails, while "1e-400" becomes 0.0 and "-1e-400" becomes -0.0. The value is set here
    // because from_chars leaves it unchanged in this case.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(start)) return fail(i_ - 1, "number out of range");
      out.real = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != s_.data() + i_) {
      return fail(i_ - 1, "invalid number");
    }
    finish(out);
    return {};
  }

  // Whether the number s_[start, i_) is too large (rather than too small) for a double.
  bool overflows(std::size_t start) const {
    // Finds the decimal exponent of the first significant digit. Integer digits from the first
    // nonzero one add 1 each, leading zeros in the fraction subtract 1, and the written exponent
    // is then added. "1e400" gives 1 + 400 > 0, so it is too large; "0.001e-400" gives -2 - 400,
    // so it is too small.
    std::size_t k = start;
    if (s_[k] == '-') ++k;
    long long scale = 0;
    bool seen_nonzero = false;
    for (; k < i_ && s_[k] >= '0' && s_[k] <= '9'; ++k) {
      if (s_[k] != '0') seen_nonzero = true;
      if (seen_nonzero) ++scale;
    }
    if (k < i_ && s_[k] == '.') {
      for (++k; k < i_ && s_[k] >= '0' && s_[k] <= '9'; ++k) {
        if (seen_nonzero) continue;
        if (s_[k] != '0') seen_nonzero = true;
        else --scale;
      }
    }
    if (k < i_ && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      bool neg = s_[k] == '-';
      if (s_[k] == '+' || s_[k] == '-') ++k;
      long long e = 0;
      // Clamping at 10^9 keeps e * 10 within long long; digits() has already made sure these are
      // all digits.
      for (; k < i_; ++k) e = std::min(e * 10 + (s_[k] - '0'), 1'000'000'000LL);
      scale += neg ? -e : e;
    }
    return scale > 0;
  }

  Status digits() {
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[i_] < '0' || s_[i_] > '9') return fail(i_, "invalid number");
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return {};
  }

  // Reads a string body after its opening quotation mark.
  Status string(std::string& out) {
    // `run` marks where the pending unescaped bytes start, so they are copied in one append at
    // each escape or at the closing quote.
    std::size_t run = i_;
    while (true) {
      if (at_end()) return eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return {};
      }
      if (c == '\\') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        if (auto st = escape(out); !st) return st;
        run = i_;
      } else if (c < 0x20) {
        return fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c >= 0x80) {
        // Multibyte UTF-8 is checked in place and kept as raw bytes; a length of 0 is treated as
        // invalid.
        std::size_t len = utf8_sequence_length(s_, i_);
        if (len == 0) return fail(i_, "invalid unicode code point");
        i_ += len;
      } else {
        ++i_;
      }
    }
  }

  Status escape(std::string& out) {
    if (at_end()) return eof("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail(i_ - 1, "invalid escape");
    }
    std::uint32_t cp = 0;
    if (auto st = hex4(cp); !st) return st;
    // A low surrogate cannot come first in a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i_ - 1, "lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_end()) return eof("EOF while parsing a string");
      if (s_[i_] != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') {
        return fail(i_, "unexpected end of hex escape");
      }
      i_ += 2;
      std::uint32_t low = 0;
      if (auto st = hex4(low); !st) return st;
      if (low < 0xDC00 || low > 0xDFFF) return fail(i_ - 1, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  Status hex4(std::uint32_t& cp) {
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return eof("EOF while parsing a string");
      int d = hex_digit(s_[i_]);
      if (d < 0) return fail(i_, "invalid escape");
      // Each digit shifts the value by four bits; the caller must pass `cp` as 0.
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return {};
  }

  // At the start of a list or object: `closed` (and past it) when `close` ends it at once.
  Status empty_container(char close, std::string_view eof_msg, bool& closed) {
    skip_ws();
    if (at_end()) return eof(eof_msg);
    // `closed` here means the container is empty, and the bracket has been consumed.
    closed = s_[i_] == close;
    if (closed) ++i_;
    return {};
  }

  // After an item: `closed` (and past it) at `close`, else past a `,` that another item follows.
  Status after_item(char close, std::string_view eof_msg, std::string_view eof_next, std::string_view expected,
                    bool& closed) {
    skip_ws();
    if (at_end()) return eof(eof_msg);
    closed = s_[i_] == close;
    if (closed) {
      ++i_;
      return {};
    }
    if (s_[i_] != ',') return fail(i_, expected);
    ++i_;
    skip_ws();
    if (at_end()) return eof(eof_next);
    // "[1,]" fails at the ']' with "trailing comma".
    if (s_[i_] == close) return fail(i_, "trailing comma");
    return {};
  }

  // The elements of a list whose "[" was read; `each(n)` reads the n-th value.
  template <class F>
  Status elements(F&& each) {
    bool closed = false;
    // Returns `st` both on an error and on an empty list, where `st` is a success.
    if (auto st = empty_container(']', "EOF while parsing a list", closed); !st || closed) return st;
    for (std::size_t n = 0;; ++n) {
      if (auto st = each(n); !st) return st;
      auto st = after_item(']', "EOF while parsing a list", "EOF while parsing a value", "expected `,` or `]`", closed);
      if (!st || closed) return st;
    }
  }

  // The members of an object whose "{" was read; `each(key, key_end)` reads the value.
  template <class F>
  Status members(F&& each) {
    bool closed = false;
    if (auto st = empty_container('}', "EOF while parsing an object", closed); !st || closed) return st;
    while (true) {
      // s_[i_] is in range here, because empty_container and after_item both return an error at
      // the end of the text.
      if (s_[i_] != '"') return fail(i_, "key must be a string");
      ++i_;
      std::string key;
      if (auto st = string(key); !st) return st;
      // A key's end is its closing quote.
      Pos key_end = last();
      skip_ws();
      if (at_end()) return eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail(i_, "expected `:`");
      ++i_;
      skip_ws();
      if (auto st = each(std::move(key), key_end); !st) return st;
      auto st = after_item('}', "EOF while parsing an object", "EOF while parsing an object", "expected `,` or `}`",
                           closed);
      if (!st || closed) return st;
    }
  }

  // The tag member may appear anywhere among the members, and only once. Other members are kept in
  // order without key positions. A missing tag is reported at the closing brace.
  Status tagged_object(const TagSpec& tags, TaggedDocument& out) {
    int depth = kMaxDepth + 1;
    if (auto st = enter(depth); !st) return st;
    bool found = false;
    auto st = members([&](std::string&& key, Pos key_end) -> Status {
      if (key == tags.key) {
        if (found) return duplicate_field(tags.key, key_end);
        Value tag;
        if (auto vs = value(tag, depth); !vs) return vs;
        // variant_index turns the tag value into a variant index or an error placed at the tag
        // value's last character.
        auto kind = variant_index(tag, tags, last());
        if (!kind) return std::move(kind).error();
        out.kind = *kind;
        found = true;
        return {};
      }
      out.members.push_back(Member{std::move(key), {}, {}});
      return value(out.members.back().value, depth);
    });
    if (!st) return st;
    if (!found) return missing_field(tags.key, last());
    return end_of_text();
  }

  Status tagged_array(const TagSpec& tags, TaggedDocument& out) {
    int depth = kMaxDepth + 1;
    if (auto st = enter(depth); !st) return st;
    out.array_form = true;
    bool found = false;
    // Element 0 is the tag, and the later elements are the variant's fields in order; "[]" reaches
    // the missing-tag error at its closing bracket.
    auto st = elements([&](std::size_t n) -> Status {
      if (n > 0) {
        out.elements.emplace_back();
        return value(out.elements.back(), depth);
      }
      Value tag;
      if (auto vs = value(tag, depth); !vs) return vs;
      auto kind = variant_index(tag, tags, last());
      if (!kind) return std::move(kind).error();
      out.kind = *kind;
      found = true;
      return {};
    });
    if (!st) return st;
    if (!found) return missing_field(tags.key, last());
    return end_of_text();
  }

  std::string_view s_;
  bool positions_;
  // The values still allowed; each call of value takes one.
  std::size_t values_left_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // The offset of the first character of the current line, used to turn offsets into columns.
  std::size_t line_start_ = 0;
};

}  // namespace

Result<Value> read_document(std::string_view text, ReadOptions options) {
  // read_document passes no value cap, so the count is unlimited.
  Parser p(text, options.positions);
  Value v;
  if (auto st = p.document(v); !st) return std::move(st).error();
  return v;
}

Result<TaggedDocument> read_tagged_document(std::string_view text, const TagSpec& tags, std::size_t max_values) {
  // Tagged documents are read without value positions but with the caller's value cap.
  Parser p(text, false, max_values);
  TaggedDocument doc;
  if (auto st = p.tagged(tags, doc); !st) return std::move(st).error();
  return doc;
}

}  // namespace ks::json
