/*
 * Checks how parsed JSON is mapped onto C++ structs. read_document turns text into a Value tree,
 * and read_record fills a struct from it through a constexpr table of Field entries wrapped in a
 * Record. It accepts either an object keyed by field name or an array holding the fields in table
 * order. decode does the same for single scalar values, and split_tagged picks a variant out of a
 * TagSpec's names. Errors are compared as whole strings, so their wording and the line and column
 * they carry are part of what is tested.
 */
#include "json/mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/tagged.hpp"

namespace ks::json {
namespace {

struct Inner {
  std::string id;
  std::uint64_t at = 0;
};
// The table order is the array-form order: ["y",6] gives id "y" and at 6. Both fields are
// required, so an element without at fails.
constexpr Field<Inner> kInnerFields[] = {field<&Inner::id>("id"), field<&Inner::at>("at")};
constexpr Record<Inner> kInner{"struct Inner", kInnerFields};
Status decode(const Value& v, Inner& out) { return read_record(v, kInner, out); }

struct Outer {
  std::uint16_t port = 0;
  // Not marked Defaulted, yet it may be absent: the first object test omits delta and still
  // succeeds with it empty, and an explicit null empties it too.
  std::optional<std::int32_t> delta;
  // Defaulted lets the key be missing and keeps this initial value, but a null that is present is
  // still an error (expected a string).
  std::string name = "unset";
  std::vector<std::string> tags;
  std::vector<Inner> inner;
};
// The array form of Outer takes these five in this order, as in [1, -7, "n", [], []]; port, tags
// and inner have no Presence argument and must appear.
constexpr Field<Outer> kOuterFields[] = {
    field<&Outer::port>("port"), field<&Outer::delta>("delta"),
    field<&Outer::name>("name", Presence::Defaulted), field<&Outer::tags>("tags"),
    field<&Outer::inner>("inner")};
constexpr Record<Outer> kOuter{"struct Outer", kOuterFields};

// A failed parse and a failed mapping both come back as the Result's error; out starts
// default-constructed, so fields the input leaves out keep their initial values.
Result<Outer> read_outer(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::move(doc).error();
  Outer out;
  if (auto st = read_record(*doc, kOuter, out); !st) return std::move(st).error();
  return out;
}

TEST(Mapping, ReadsObjectAndArrayForms) {
  // Key order is free, unknown keys are skipped even when repeated (extra appears twice), and
  // 65535 is the largest u16.
  auto obj = read_outer(R"({"inner":[{"at":5,"id":"x"},["y",6]],"tags":["a","b"],"port":65535,"extra":{"z":[1]},"extra":2})");
  ASSERT_TRUE(obj.ok()) << obj.error().full();
  EXPECT_EQ(obj->port, 65535);
  EXPECT_FALSE(obj->delta.has_value());
  EXPECT_EQ(obj->name, "unset");
  EXPECT_EQ(obj->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(obj->inner.size(), 2u);
  EXPECT_EQ(obj->inner[0].id, "x");
  EXPECT_EQ(obj->inner[0].at, 5u);
  EXPECT_EQ(obj->inner[1].id, "y");
  EXPECT_EQ(obj->inner[1].at, 6u);

  auto arr = read_outer(R"([1, -7, "n", [], []])");
  ASSERT_TRUE(arr.ok()) << arr.error().full();
  EXPECT_EQ(arr->port, 1);
  EXPECT_EQ(arr->delta, -7);
  EXPECT_EQ(arr->name, "n");

  auto null_optional = read_outer(R"({"port":1,"delta":null,"tags":[],"inner":[]})");
  ASSERT_TRUE(null_optional.ok());
  EXPECT_FALSE(null_optional->delta.has_value());
}

struct MappingCase {
  std::string text;
  std::string error;
};

class MappingErrors : public testing::TestWithParam<MappingCase> {};

TEST_P(MappingErrors, NameTheProblemAndThePlace) {
  auto r = read_outer(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(r.error().full(), GetParam().error) << GetParam().text;
}

// A missing field is reported at the object's closing brace: the first text is 22 characters long
// and column 22 is its final }. Value errors point at the value's last character, so
// {"port":65536} ends its number at column 13; a duplicate points at the end of the second key.
// -0, 1.0 and 1e3 are floats to the reader, shown as -0.0, 1.0 and 1000.0, so none fits an integer
// field. A too-short inner array and a too-long one give differently worded messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, MappingErrors,
    testing::Values(
        MappingCase{R"({"tags":[],"inner":[]})", "missing field `port` at line 1 column 22"},
        MappingCase{"{\"port\":1,\n\"tags\":[]}", "missing field `inner` at line 2 column 10"},
        MappingCase{R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
        MappingCase{R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        MappingCase{R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        MappingCase{R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 11"},
        MappingCase{R"({"port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 10"},
        MappingCase{R"({"port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 11"},
        MappingCase{R"({"port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 11"},
        MappingCase{R"({"port":null})", "invalid type: null, expected u16 at line 1 column 12"},
        MappingCase{R"({"port":true})", "invalid type: boolean `true`, expected u16 at line 1 column 12"},
        MappingCase{R"({"port":[]})", "invalid type: sequence, expected u16 at line 1 column 10"},
        MappingCase{R"({"port":{}})", "invalid type: map, expected u16 at line 1 column 10"},
        MappingCase{R"({"port":1,"delta":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
        MappingCase{R"({"port":1,"delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
        MappingCase{R"({"port":1,"name":null})", "invalid type: null, expected a string at line 1 column 21"},
        MappingCase{R"({"port":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 21"},
        MappingCase{R"({"port":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 23"},
        MappingCase{R"({"port":1,"tags":[],"inner":[{"id":"a"}]})", "missing field `at` at line 1 column 39"},
        MappingCase{R"({"port":1,"tags":[],"inner":[7]})", "invalid type: integer `7`, expected struct Inner at line 1 column 30"},
        MappingCase{R"({"port":1,"tags":[],"inner":[["a"]]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 34"},
        MappingCase{R"({"port":1,"tags":[],"inner":[["a",1,2]]})", "invalid length 3, expected 2 elements in sequence at line 1 column 38"},
        MappingCase{R"([1])", "invalid length 3, expected struct Outer with 5 elements at line 1 column 3"},
        MappingCase{R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"}));

// Each integer width takes its full range, and a value outside it fails at the column where its
// digits end: the first number spans columns 2 to 21 after the [.
TEST(Mapping, IntegerTypesTakeTheirWholeRange) {
  auto doc = read_document("[18446744073709551615, -9223372036854775808, 9223372036854775807, 4294967295, -32768]");
  ASSERT_TRUE(doc.ok());
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::int16_t i16 = 0;
  EXPECT_TRUE(decode(doc->items[0], u64).ok());
  EXPECT_EQ(u64, 18446744073709551615u);
  EXPECT_TRUE(decode(doc->items[1], i64).ok());
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_TRUE(decode(doc->items[2], i64).ok());
  EXPECT_EQ(i64, INT64_MAX);
  EXPECT_TRUE(decode(doc->items[3], u32).ok());
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_TRUE(decode(doc->items[4], i16).ok());
  EXPECT_EQ(i16, -32768);
  EXPECT_EQ(decode(doc->items[0], i64).error().message(),
            "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 21");
  EXPECT_EQ(decode(doc->items[1], u64).error().message(),
            "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 43");
}

// f64 accepts both integer kinds and floats, but a string holding a number is still a type error.
TEST(Mapping, FloatsTakeAnyNumber) {
  auto doc = read_document("[10, -3, 20.5, \"1\"]");
  ASSERT_TRUE(doc.ok());
  double d = 0;
  ASSERT_TRUE(decode(doc->items[0], d).ok());
  EXPECT_EQ(d, 10.0);
  ASSERT_TRUE(decode(doc->items[1], d).ok());
  EXPECT_EQ(d, -3.0);
  ASSERT_TRUE(decode(doc->items[2], d).ok());
  EXPECT_EQ(d, 20.5);
  EXPECT_EQ(decode(doc->items[3], d).error().message(), "invalid type: string \"1\", expected f64 at line 1 column 18");
}

constexpr std::string_view kKinds[] = {"one", "two", "three"};

TEST(Tagged, SplitsObjectAndArrayForms) {
  // The tag may be a variant name, matched case-sensitively, or a non-negative integer index below
  // the number of names. In array form the first element is the tag, so [] reports it missing.
  // With the tag given twice, an unknown first value is reported before the duplicate.
  TagSpec tags{"k", "internally tagged enum Thing", kKinds, true};
  struct Case {
    std::string text;
    std::string result;  // kind index or the error
  };
  const Case cases[] = {
      {R"({"a":1,"k":"two"})", "1"},
      {R"({"k":2})", "2"},
      {R"(["one",5])", "0"},
      {R"([1])", "1"},
      {R"({"k":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"k":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"k":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"k":"One"})", "unknown variant `One`, expected one of `one`, `two`, `three`"},
      {R"({"k":"one","k":"two"})", "duplicate field `k`"},
      {R"({"k":"x","k":"two"})", "unknown variant `x`, expected one of `one`, `two`, `three`"},
      {R"({"a":1})", "missing field `k`"},
      {R"([])", "missing field `k`"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Thing"},
  };
  for (const auto& c : cases) {
    // With positions off the errors carry no line and column suffix, as the expected strings show.
    auto doc = read_document(c.text, {.positions = false});
    ASSERT_TRUE(doc.ok()) << c.text;
    auto r = split_tagged(*doc, tags);
    EXPECT_EQ(r.ok() ? std::to_string(r->kind) : r.error().full(), c.result) << c.text;
  }
  // In array form the tag is dropped from elements: three items leave 5 and 6.
  auto doc = read_document(R"(["one",5,6])", {.positions = false});
  auto arr = split_tagged(*doc, tags);
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->array_form);
  EXPECT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(arr->elements[0].uint, 5u);
}

// Three names give the "expected one of" list seen above; two are joined by "or" and one stands
// alone.
TEST(Tagged, UnknownVariantListsTwoOrOneNames) {
  constexpr std::string_view two[] = {"down", "up"};
  constexpr std::string_view one[] = {"only"};
  EXPECT_EQ(unknown_variant("x", two, {}).message(), "unknown variant `x`, expected `down` or `up`");
  EXPECT_EQ(unknown_variant("x", one, {}).message(), "unknown variant `x`, expected `only`");
}

}  // namespace
}  // namespace ks::json
