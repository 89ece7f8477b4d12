/*
 * Checks how Error stacks context messages and how Result and Status carry an Error. Each
 * context() call puts a new outermost message in front. message() gives only that message, full()
 * joins the whole chain with ": ", and report() lists the inner causes, numbered only when there
 * are two or more.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Error, ChainAndReportForms) {
  Error one("no such file");
  EXPECT_EQ(one.full(), "no such file");
  EXPECT_EQ(one.report(), "Error: no such file\n");

  Error two = Error("Permission denied (os error 13)").context("reading /x/config.json");
  EXPECT_EQ(two.message(), "reading /x/config.json");
  EXPECT_EQ(two.full(), "reading /x/config.json: Permission denied (os error 13)");
  EXPECT_EQ(two.report(), "Error: reading /x/config.json\n\nCaused by:\n    Permission denied (os error 13)\n");

  // Later contexts are outer, so the chain reads a, b, c and report() numbers the two causes from
  // 0.
  Error three = Error("c").context("b").context("a");
  EXPECT_EQ(three.full(), "a: b: c");
  EXPECT_EQ(three.report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

TEST(Error, ResultCarriesValueOrContextualisedError) {
  Result<int> good = 4;
  ASSERT_TRUE(good.ok());
  // context() on a good Result leaves the value as it is; the text is only used on failure.
  EXPECT_EQ(*std::move(good).context("never shown"), 4);

  Result<int> bad = Error("inner");
  auto wrapped = std::move(bad).context("outer");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().full(), "outer: inner");

  Status s = Error("x");
  // The chain holds the original message plus one per context, here x then y, so two entries.
  EXPECT_EQ(std::move(s).context("y").error().chain().size(), 2u);
  EXPECT_TRUE(Status{}.ok());
}

}  // namespace
}  // namespace ks
