#pragma once
// Tagged unions: a record whose kind is named by one member ("t", "k") of an
// object, or by the first element of an array.

#include <cstddef>
#include <span>
#include <string_view>

#include "error.hpp"
#include "json/value.hpp"

namespace ks::json {

struct TagSpec {
  std::string_view key;        // the member that names the kind
  std::string_view enum_text;  // expected form when the value is no object or array
  std::span<const std::string_view> names;  // the kinds in declared order
  bool numbers = false;        // a kind may also be given by its number
};

// The kind that `tag` names, or the error for it (at `pos` when known).
Result<std::size_t> variant_index(const Value& tag, const TagSpec& tags, Pos pos);

// A tagged value split into its kind and the rest. In object form `members`
// holds every member, the tag too: record readers skip it as an unknown key.
struct TaggedView {
  std::size_t kind = 0;
  bool array_form = false;
  std::span<const Member> members;
  std::span<const Value> elements;
};

Result<TaggedView> split_tagged(const Value& v, const TagSpec& tags);

}  // namespace ks::json
