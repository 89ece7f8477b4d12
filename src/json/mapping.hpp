#pragma once
// Typed mapping of read values into C++ records: field tables in declared
// order, the object form (members by key, unknown keys skipped, repeats of a
// field refused, required fields checked in declared order) and the array
// form (fields by place), with the usual typed-JSON error texts.

#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"

namespace ks::json {

// Each decode reads one value into its target or gives the error for it.
// Types of your own get an overload `Status decode(const json::Value&, T&)`
// in their namespace, found by argument-dependent lookup.
Status decode(const Value& v, bool& out);
Status decode(const Value& v, std::string& out);
Status decode(const Value& v, double& out);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
Status decode(const Value& v, I& out) {
  if (v.kind == Kind::PosInt) {
    if (v.uint <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(v.uint);
      return {};
    }
    return invalid_value(v, integer_name<I>());
  }
  if (v.kind == Kind::NegInt) {
    if constexpr (std::is_signed_v<I>) {
      if (v.sint >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(v.sint);
        return {};
      }
    }
    return invalid_value(v, integer_name<I>());
  }
  return invalid_type(v, integer_name<I>());
}

template <class E>
Status decode(const Value& v, std::vector<E>& out) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    E e{};
    if (auto st = decode(item, e); !st) return st;
    out.push_back(std::move(e));
  }
  return {};
}

template <class E>
Status decode(const Value& v, std::optional<E>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  E e{};
  if (auto st = decode(v, e); !st) return st;
  out = std::move(e);
  return {};
}

enum class Presence : std::uint8_t {
  Required,
  Optional,   // may be left out or null: no value
  Defaulted,  // may be left out (keeps its default), but null is a type error
};

template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(const Value&, T&);
};

namespace detail {
template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using owner = C;
  using type = V;
};
template <class V>
constexpr bool is_optional = false;
template <class V>
constexpr bool is_optional<std::optional<V>> = true;
}  // namespace detail

// field<&Config::port>("port"): a field read by the decode of its member's type;
// std::optional members are optional unless said otherwise.
template <auto M>
constexpr Field<typename detail::member_of<decltype(M)>::owner> field(
    std::string_view name,
    Presence presence = detail::is_optional<typename detail::member_of<decltype(M)>::type>
                            ? Presence::Optional
                            : Presence::Required) {
  using Owner = typename detail::member_of<decltype(M)>::owner;
  return {name, presence, [](const Value& v, Owner& out) -> Status { return decode(v, out.*M); }};
}

// A record: its name in messages ("struct Config", "struct variant
// ClientMsg::Click") and its fields in declared order.
template <class T>
struct Record {
  std::string_view name;
  std::span<const Field<T>> fields;
};

// "struct Config with 4 elements", "struct variant ClientMsg::Ping with 1 element".
std::string record_length_text(std::string_view name, std::size_t fields);
Error too_many_elements(std::size_t elements, std::size_t fields, Pos pos);

// Object form: `end` is where the object closed (for the missing-field error).
template <class T>
Status read_members(std::span<const Member> members, Pos end, const Record<T>& rec, T& out) {
  assert(rec.fields.size() <= 64);
  std::uint64_t seen = 0;
  for (const Member& m : members) {
    std::size_t f = 0;
    while (f < rec.fields.size() && rec.fields[f].name != m.key) ++f;
    if (f == rec.fields.size()) continue;
    if (seen >> f & 1) return duplicate_field(rec.fields[f].name, m.key_end);
    seen |= std::uint64_t{1} << f;
    const Field<T>& field = rec.fields[f];
    if (field.presence == Presence::Optional && m.value.is_null()) continue;
    if (auto st = field.read(m.value, out); !st) return st;
  }
  for (std::size_t f = 0; f < rec.fields.size(); ++f) {
    if (!(seen >> f & 1) && rec.fields[f].presence == Presence::Required) {
      return missing_field(rec.fields[f].name, end);
    }
  }
  return {};
}

// Array form: one element per field in declared order.
template <class T>
Status read_elements(std::span<const Value> elements, Pos end, const Record<T>& rec, T& out) {
  for (std::size_t f = 0; f < rec.fields.size(); ++f) {
    const Field<T>& field = rec.fields[f];
    if (f >= elements.size()) {
      if (field.presence != Presence::Required) continue;
      return invalid_length(f, record_length_text(rec.name, rec.fields.size()), end);
    }
    if (field.presence == Presence::Optional && elements[f].is_null()) continue;
    if (auto st = field.read(elements[f], out); !st) return st;
  }
  if (elements.size() > rec.fields.size()) return too_many_elements(elements.size(), rec.fields.size(), end);
  return {};
}

// The fields of a tagged value's variant, in whichever form it came.
template <class T, class Tagged>
Result<T> read_variant(const Tagged& tagged, const Record<T>& rec) {
  T out{};
  Status st = tagged.array_form ? read_elements<T>(tagged.elements, {}, rec, out)
                                : read_members<T>(tagged.members, {}, rec, out);
  if (!st) return std::move(st).error();
  return out;
}

// The same, as the variant type `Out` that holds a T (a message or a step of one kind).
template <class Out, class T, class Tagged>
Result<Out> read_variant_as(const Tagged& tagged, const Record<T>& rec) {
  auto fields = read_variant(tagged, rec);
  if (!fields) return std::move(fields).error();
  return Out(std::move(*fields));
}

// Either form; any other value is a type error naming the record.
template <class T>
Status read_record(const Value& v, const Record<T>& rec, T& out) {
  if (v.kind == Kind::Object) return read_members<T>(v.members, v.end, rec, out);
  if (v.kind == Kind::Array) return read_elements<T>(v.items, v.end, rec, out);
  return invalid_type(v, rec.name);
}

}  // namespace ks::json
