#pragma once
// A JSON value as the reader leaves it: numbers keep their lexical class,
// objects keep every member in order (repeats included), and each value may
// remember where it ended in the text for error messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks::json {

// A line (from 1) and column (bytes, from 1) in the text; line 0 means unknown.
struct Pos {
  std::size_t line = 0;
  std::size_t column = 0;
  bool known() const { return line != 0; }
};

enum class Kind : std::uint8_t {
  Null,
  Bool,
  PosInt,  // an integer written without fraction or exponent, 0..2^64-1
  NegInt,  // a negative integer written without fraction or exponent, down to -2^63
  Float,   // everything else: fractions, exponents, "-0", integers beyond 64 bits
  String,
  Array,
  Object,
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  union {  // by `kind`: PosInt, NegInt, Float
    std::uint64_t uint = 0;
    std::int64_t sint;
    double real;
  };
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  Pos end;

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  Pos key_end;
  Value value;
};

}  // namespace ks::json
