/*
 * Checks the log filter: how Filter::parse decides whether a level and target are allowed, how
 * Filter::read rejects bad values with a message naming the directive, and how escape_control
 * neutralises control characters. Parse never fails: a value that read would reject is treated as
 * "info", so both functions are checked on the same kinds of input. Directives are separated by
 * commas and are either a bare level or target=level, with targets matched by module path.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace ks::log {
namespace {

using L = Level;

TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* filter;
    L level;
    const char* target;
    bool allowed;
  };
  // Each row gives a filter, a level, a target and whether that pair is allowed.
  const Case cases[] = {
      {"info", L::Info, "kestrown_server", true},
      {"info", L::Debug, "kestrown_server::server", false},
      {"info", L::Warn, "kestrown_server::server", true},
      {"debug", L::Debug, "kestrown_server::config", true},
      {"debug", L::Trace, "kestrown_server::config", false},
      {"warn,kestrown_server::server=debug", L::Debug, "kestrown_server::server", true},
      {"warn,kestrown_server::server=debug", L::Info, "kestrown_server::config", false},
      {"warn,kestrown_server::server=debug", L::Debug, "kestrown_server::serverx", false},
      {"kestrown_server=error", L::Warn, "kestrown_server::input", false},
      {"kestrown_server=error", L::Error, "kestrown_server::input", true},
      {"kestrown_server::input=off,debug", L::Error, "kestrown_server::input", false},
      {"kestrown_server::input=off,debug", L::Debug, "kestrown_server", true},
      // Only target=level directives: other targets get errors only.
      {"kestrown_server::input=debug", L::Debug, "kestrown_server::input", true},
      {"kestrown_server::input=debug", L::Error, "kestrown_server", true},
      {"kestrown_server::input=debug", L::Warn, "kestrown_server", false},
      // A bare word is no target: the value is invalid and behaves as "info".
      {"kestrown_server::input", L::Trace, "kestrown_server::input", false},
      {"kestrown_server::input", L::Info, "kestrown_server", true},
      {"warning", L::Warn, "kestrown_server", true},
      {"warning", L::Info, "kestrown_server", true},
      {"warning", L::Debug, "kestrown_server", false},
      {"debug,verbose", L::Debug, "kestrown_server", false},
      {"DEBUG", L::Debug, "kestrown_server", true},
      // Not a valid filter: behaves as "info".
      {"verbose!", L::Debug, "kestrown_server", false},
      {"verbose!", L::Info, "kestrown_server", true},
      {"kestrown_server=shouty", L::Debug, "kestrown_server", false},
      {"", L::Info, "kestrown_server", true},
      {"", L::Debug, "kestrown_server", false},
      {"a b=debug", L::Debug, "kestrown_server", false},
      // The most verbose directive anywhere bounds every answer; below it, targets still decide.
      {"info,kestrown_server::input=trace", L::Trace, "kestrown_server::input", true},
      {"info,kestrown_server::input=trace", L::Debug, "kestrown_server::server", false},
      {"kestrown_server::input=debug,kestrown_server::input=warn", L::Debug, "kestrown_server::input", false},
      {"kestrown_server::input=debug,kestrown_server::input=warn", L::Warn, "kestrown_server::input", true},
      {"off", L::Error, "kestrown_server", false},
  };
  // Builds a fresh filter for every row, so rows cannot affect each other.
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).allows(c.level, c.target), c.allowed)
        << "filter '" << c.filter << "' target " << c.target << " level " << static_cast<int>(c.level);
  }
}

// Each directive is a level or target=level; the first word that is no level is named, and a
// directive whose target is no module path is named whole.
TEST(LogFilter, InvalidValuesNameTheDirective) {
  // The two messages list the levels in different orders; each is checked exactly as written.
  const std::string not_level = " is not a level (error, warn, info, debug, trace, off)";
  const std::string neither = " is neither a level (off, error, warn, info, debug, trace) nor target=level";
  // "info, all ,debug" names only all, the first word that is not a level; an empty level after =
  // leaves an empty name.
  const std::pair<const char*, std::string> cases[] = {
      {"warning", "warning" + not_level},
      {"verbose", "verbose" + not_level},
      {"1", "1" + not_level},
      {"true", "true" + not_level},
      {"all", "all" + not_level},
      {"info, all ,debug", "all" + not_level},
      {"debug,kestrown_server=shouty", "shouty" + not_level},
      {"kestrown_server::server=warning", "warning" + not_level},
      {"kestrown_server::server=", not_level},
      {"a b=debug", "\"a b=debug\"" + neither},
      {"=debug", "\"=debug\"" + neither},
      {"kestrown_server::input", "kestrown_server::input" + not_level},
      {"x\x1b[2J", "x\\u{1b}[2J" + not_level},
  };
  for (const auto& [text, message] : cases) {
    // Unlike parse, read reports the error instead of falling back to info.
    auto f = Filter::read(text);
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error().message(), message) << text;
  }
  // Blank values, spaces around commas and =, and upper case levels are all accepted.
  for (const char* fine : {"", " , ", "WARN", "info,kestrown_server::server=debug", " debug , a::b = trace "})
    EXPECT_TRUE(Filter::read(fine).ok()) << fine;
}

// A newline in logged text would start what looks like a new log line, so it is written as \n.
TEST(LogEscape, ControlCharactersCannotForgeLines) {
  EXPECT_EQ(escape_control("iPhone\n2026-01-01T00:00:00Z  INFO forged"), "iPhone\\n2026-01-01T00:00:00Z  INFO forged");
  EXPECT_EQ(escape_control("a\rb\tc"), "a\\rb\\tc");
  EXPECT_EQ(escape_control(std::string("x\x1b[31my\x7f", 8)), "x\\u{1b}[31my\\u{7f}");
  // Non-ASCII text is kept as it is.
  EXPECT_EQ(escape_control("Zoë’s phone"), "Zoë’s phone");
}

}  // namespace
}  // namespace ks::log
