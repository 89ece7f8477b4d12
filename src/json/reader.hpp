#pragma once
// The strict JSON reader: one value per text, nothing but whitespace around
// it, arrays and objects nested at most 127 levels deep, every error with the
// line and column at which reading stopped.

#include <string_view>

#include "error.hpp"
#include "json/tagged.hpp"
#include "json/value.hpp"

namespace ks::json {

inline constexpr int kMaxDepth = 127;

struct ReadOptions {
  // Record where each value ends, so that mapping errors can name the place.
  bool positions = true;
};

Result<Value> read_document(std::string_view text, ReadOptions options = {});

// One text that holds a tagged union. The kind is checked as soon as it is
// read (a second tag fails at once); the other members or elements are kept
// whole, without positions, for the record reading.
struct TaggedDocument {
  std::size_t kind = 0;
  bool array_form = false;
  std::vector<Member> members;  // object form: every member but the tag
  std::vector<Value> elements;  // array form: the elements after the tag
};

// With `max_values` other than 0, a text of more values fails with "too many values",
// so that the memory a parse takes stays a small multiple of the text.
Result<TaggedDocument> read_tagged_document(std::string_view text, const TagSpec& tags, std::size_t max_values = 0);

}  // namespace ks::json
