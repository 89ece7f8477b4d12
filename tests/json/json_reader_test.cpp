/*
 * Pins down read_document, which parses a complete JSON text into a Value tree: a kind, numeric
 * fields uint, sint and real, string text, array items, and object members carrying their key and
 * key_end. Failures come back as an error whose full() text adds the line and column where reading
 * stopped. The tests fix the error wording, how numbers are classed, string unescaping, positions
 * and the nesting limit.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ks::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;
};

class ReaderSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(ReaderSyntax, FailsWithMessageAndPosition) {
  auto r = read_document(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(r.error().full(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderSyntax,
    testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"{\"a\":1} x", "trailing characters at line 1 column 9"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"nul1", "expected ident at line 1 column 4"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"[1,\n  @]", "expected value at line 2 column 3"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"}));

struct NumberCase {
  std::string text;
  Kind kind;
  double as_double;
};

class ReaderNumbers : public testing::TestWithParam<NumberCase> {};

// as_double is compared against whichever numeric member the kind selects.
TEST_P(ReaderNumbers, KeepLexicalClass) {
  auto r = read_document(GetParam().text);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->kind, GetParam().kind) << GetParam().text;
  double got = r->kind == Kind::PosInt   ? static_cast<double>(r->uint)
               : r->kind == Kind::NegInt ? static_cast<double>(r->sint)
                                         : r->real;
  EXPECT_EQ(got, GetParam().as_double) << GetParam().text;
}

// Non-negative integers that fit in 64 unsigned bits are PosInt and negative ones that fit in 64
// signed bits are NegInt; one step past either bound, any fraction or exponent, and -0 become
// Float.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderNumbers,
    testing::Values(NumberCase{"0", Kind::PosInt, 0}, NumberCase{"18446744073709551615", Kind::PosInt, 18446744073709551615.0},
                    NumberCase{"18446744073709551616", Kind::Float, 18446744073709551616.0},
                    NumberCase{"-9223372036854775808", Kind::NegInt, -9223372036854775808.0},
                    NumberCase{"-9223372036854775809", Kind::Float, -9223372036854775809.0},
                    NumberCase{"-1", Kind::NegInt, -1}, NumberCase{"-0", Kind::Float, 0},
                    NumberCase{"1.0", Kind::Float, 1}, NumberCase{"1e3", Kind::Float, 1000},
                    NumberCase{"2.5E-1", Kind::Float, 0.25}, NumberCase{"1e-400", Kind::Float, 0},
                    NumberCase{"5e-324", Kind::Float, 5e-324},
                    NumberCase{"123456789012345678901234567890", Kind::Float, 1.2345678901234568e29}));

// -0 is kept as a float so its sign survives in real.
TEST(Reader, MinusZeroIsNegativeFloat) {
  auto r = read_document("-0");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::signbit(r->real));
}

// An escaped surrogate pair becomes one four-byte UTF-8 character, so the escaped second string
// equals the raw third one byte for byte.
TEST(Reader, StringsResolveEscapesAndKeepUtf8) {
  auto r = read_document(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].text, "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(r->items[1].text, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(r->items[2].text, r->items[1].text);
}

TEST(Reader, ObjectsKeepEveryMemberInOrderWithPositions) {
  auto r = read_document("{\"b\": 1,\n \"a\": [true, null],\n \"b\": {}}");
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].key, "b");
  EXPECT_EQ(r->members[1].key, "a");
  EXPECT_EQ(r->members[2].key, "b");
  EXPECT_EQ(r->members[1].value.items[0].kind, Kind::Bool);
  EXPECT_EQ(r->members[1].value.items[1].kind, Kind::Null);
  EXPECT_EQ(r->members[2].value.kind, Kind::Object);
  EXPECT_EQ(r->members[1].key_end.line, 2u);
  EXPECT_EQ(r->members[1].key_end.column, 4u);
  EXPECT_EQ(r->members[1].value.end.column, 18u);
  EXPECT_EQ(r->end.line, 3u);
  EXPECT_EQ(r->end.column, 9u);
}

TEST(Reader, PositionsCanBeLeftOut) {
  auto r = read_document("[1]", {.positions = false});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->end.known());
  EXPECT_FALSE(r->items[0].end.known());
}

// For example nested(2, '[', ']') gives "[[]]".
std::string nested(int levels, char open, char close, std::string inner = "") {
  return std::string(levels, open) + inner + std::string(levels, close);
}

// Arrays and objects share one depth count: 127 levels parse and the 128th opener fails at its own
// column. Each {"a": is five characters, so 127 of them end at column 635 and the [ inside them,
// the 128th level, sits at column 636.
TEST(Reader, NestsAtMost127Levels) {
  EXPECT_TRUE(read_document(nested(127, '[', ']')).ok());
  auto deep = read_document(nested(128, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().full(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(read_document(objects + "1" + std::string(127, '}')).ok());
  auto mixed = read_document(objects + "[1]" + std::string(127, '}'));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().full(), "recursion limit exceeded at line 1 column 636");
}

// A million brackets fail at the same column 128, so reading stops at the limit instead of going
// deeper.
TEST(Reader, HugeDepthFailsWithoutExhaustingTheStack) {
  auto r = read_document(std::string(1'000'000, '['));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "recursion limit exceeded at line 1 column 128");
}

// Space, tab, carriage return and line feed are all accepted before, between and after tokens.
TEST(Reader, WhitespaceAroundTheValueIsAllowed) {
  auto r = read_document(" \t\r\n{\"a\" : [ 1 , 2 ] }\n\n ");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->members[0].value.items.size(), 2u);
}

}  // namespace
}  // namespace ks::json
