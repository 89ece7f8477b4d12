#include "quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ks {
namespace {

TEST(QuoteText, ALongTextIsCutAfter128Characters) {
  EXPECT_EQ(quote_text(std::string(128, 'a')), "\"" + std::string(128, 'a') + "\"");
  EXPECT_EQ(quote_text(std::string(4 * 1024 * 1024, 'a')), "\"" + std::string(128, 'a') + "…\"");
  // The cut counts characters and escapes what it keeps.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\n€";
  std::string shown;
  for (int i = 0; i < 64; ++i) shown += "\\n€";
  EXPECT_EQ(quote_text(wide), "\"" + shown + "…\"");
}

}  // namespace
}  // namespace ks
