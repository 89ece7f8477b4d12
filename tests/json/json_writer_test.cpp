/*
 * Checks Writer, which appends JSON to a caller's string through begin, key, value and end calls,
 * compact or in Style::Pretty, and write_string, whose output must read back unchanged.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace ks::json {
namespace {

void sample(Writer& w) {
  w.begin_object();
  w.key("server_id");
  w.string("a\"b\\c\n\x01\x1f\x7f é");
  w.key("port");
  w.uinteger(1978);
  w.key("delta");
  w.integer(-5);
  w.key("flags");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("trusted");
  w.begin_array();
  w.end_array();
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.key("x");
  w.integer(1);
  w.end_object();
  w.end_array();
  w.end_object();
}

TEST(Writer, CompactHasNoWhitespace) {
  // The prefix stays in front: Writer appends rather than clearing.
  std::string out = "prefix:";
  Writer w(out);
  sample(w);
  EXPECT_EQ(out,
            "prefix:{\"server_id\":\"a\\\"b\\\\c\\n\\u0001\\u001f\x7f é\",\"port\":1978,\"delta\":-5,"
            "\"flags\":[true,null,{}],\"trusted\":[],\"nested\":[{\"x\":1}]}");
}

TEST(Writer, PrettyIndentsByTwoAndEndsWithoutLineBreak) {
  std::string out;
  Writer w(out, Style::Pretty);
  sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"server_id\": \"a\\\"b\\\\c\\n\\u0001\\u001f\x7f é\",\n"
            "  \"port\": 1978,\n"
            "  \"delta\": -5,\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"trusted\": [],\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"x\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Writer, OutputReadsBackToTheSameStrings) {
  std::string text;
  for (int c = 0; c < 256; ++c) {
    // Only the 128 ASCII values are added, control characters included, then two multibyte
    // characters.
    if (c < 0x80) text += static_cast<char>(c);
  }
  text += "\xc3\xa9\xf0\x9f\x98\x80";
  std::string out;
  write_string(out, text);
  auto back = read_document(out);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back->text, text);
}

}  // namespace
}  // namespace ks::json
