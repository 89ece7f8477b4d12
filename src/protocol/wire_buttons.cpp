/*
 * Decodes the phone's mouse button and direction values by looking the name up in a fixed table
 * and casting its index to the enum, so each table's order must match its enum's values. Both
 * decoders share unit_variant, which accepts a bare string or a one-key object.
 */
#include "protocol/wire_buttons.hpp"

#include <span>
#include <string_view>

#include "json/errors.hpp"

namespace ks {
namespace {

constexpr std::string_view kButtons[] = {"l", "m", "r"};
constexpr std::string_view kDirections[] = {"down", "up"};

// The index follows table order: {"r":{}} gives 2, while {"r":1} passes the name lookup and is
// then refused because its value is neither null nor an empty object.
Result<std::size_t> unit_variant(const json::Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (v.kind == json::Kind::String) {
    name = &v.text;
  } else if (v.kind == json::Kind::Object) {
    if (v.members.size() != 1) return json::invalid_value(v, "map with a single key");
    name = &v.members.front().key;
  } else {
    return json::invalid_type(v, "string or map");
  }
  std::size_t i = 0;
  while (i < names.size() && names[i] != *name) ++i;
  if (i == names.size()) return json::unknown_variant(*name, names, v.end);
  if (v.kind == json::Kind::Object) {
    const json::Value& unit = v.members.front().value;
    bool empty = unit.is_null() || (unit.kind == json::Kind::Object && unit.members.empty());
    if (!empty) return json::invalid_type(unit, "unit variant");
  }
  return i;
}

}  // namespace

Status decode(const json::Value& v, MouseButton& out) {
  auto i = unit_variant(v, kButtons);
  if (!i) return std::move(i).error();
  out = static_cast<MouseButton>(*i);
  return {};
}

Status decode(const json::Value& v, ButtonDirection& out) {
  auto i = unit_variant(v, kDirections);
  if (!i) return std::move(i).error();
  out = static_cast<ButtonDirection>(*i);
  return {};
}

}  // namespace ks
