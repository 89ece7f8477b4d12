/*
 * Works out which kind a tagged JSON value names. split_tagged finds the tag among an object's
 * members or as an array's first element, then hands it to variant_index, which matches it against
 * the declared names or, when allowed, a number. Errors carry the position where the tag value
 * ended.
 */
#include "json/tagged.hpp"

#include "json/errors.hpp"

namespace ks::json {

Result<std::size_t> variant_index(const Value& tag, const TagSpec& tags, Pos pos) {
  if (tag.kind == Kind::String) {
    for (std::size_t i = 0; i < tags.names.size(); ++i) {
      if (tags.names[i] == tag.text) return i;
    }
    return unknown_variant(tag.text, tags.names, pos);
  }
  if (tags.numbers && tag.kind == Kind::PosInt) {
    // A number is an index into the declared names: with three names, 2 gives kind 2, while 3
    // fails with the range message.
    if (tag.uint < tags.names.size()) return static_cast<std::size_t>(tag.uint);
    return with_pos(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                                tag.uint, tags.names.size()),
                    pos);
  }
  return invalid_type_at(tag, "variant identifier", pos);
}

Result<TaggedView> split_tagged(const Value& v, const TagSpec& tags) {
  TaggedView out;
  if (v.kind == Kind::Object) {
    bool found = false;
    for (const Member& m : v.members) {
      if (m.key != tags.key) continue;
      // A second tag member fails even when it names the same kind, and the error is placed at the
      // second key's end.
      if (found) return duplicate_field(tags.key, m.key_end);
      auto kind = variant_index(m.value, tags, m.value.end);
      if (!kind) return std::move(kind).error();
      out.kind = *kind;
      found = true;
    }
    if (!found) return missing_field(tags.key, v.end);
    // The view borrows v's own members, tag included, so v must outlive the returned view.
    out.members = v.members;
    return out;
  }
  if (v.kind == Kind::Array) {
    if (v.items.empty()) return missing_field(tags.key, v.end);
    auto kind = variant_index(v.items.front(), tags, v.items.front().end);
    if (!kind) return std::move(kind).error();
    out.kind = *kind;
    out.array_form = true;
    // subspan(1) drops the tag, so a one-element array gives an empty span of elements.
    out.elements = std::span<const Value>(v.items).subspan(1);
    return out;
  }
  return invalid_type(v, tags.enum_text);
}

}  // namespace ks::json
