/*
 * Tests the quoting of phone text and the power, URL and app actions against fake programs from
 * FakeBin, which either record their arguments one call per line or run a given script. The checks
 * cover the exact command lines, refused inputs that must run nothing, and the error text for
 * failed, killed or missing programs. They also check that no child process is left behind.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "../linux/clip_fake_bin.hpp"
#include "actions/open.hpp"
#include "actions/power.hpp"
#include "quote.hpp"

namespace ks {
namespace {

using ks::testing::FakeBin;
using ks::testing::no_children_left;

TEST(ClipActions, QuotedForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"lock", "\"lock\""},
      {"", "\"\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xB5\""},
      {"\xC2\x85 \xE2\x80\xAE", "\"\\u{85} \\u{202e}\""},  // NEL and a right-to-left override
      {"it's", "\"it's\""},
      {"\xAD\xC1\xA4 \xED\xA0\x80", "\"\\u{ad}\\u{c1}\\u{a4} \\u{ed}\\u{a0}\\u{80}\""},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(ClipActions, PowerCommandLines) {
  FakeBin bin;
  bin.recording("loginctl");
  bin.recording("systemctl");
  // All four accepted names must succeed: loginctl records lock-session, and systemctl records the
  // other three in call order.
  for (auto act : {"lock", "sleep", "restart", "shutdown"}) ASSERT_TRUE(power_action_job(act).ok()) << act;
  EXPECT_EQ(bin.calls("loginctl"), "lock-session\n");
  EXPECT_EQ(bin.calls("systemctl"), "suspend\nreboot\npoweroff\n");
  EXPECT_TRUE(no_children_left());
}

TEST(ClipActions, PowerRefusalsRunNothing) {
  FakeBin bin;
  bin.recording("loginctl");
  bin.recording("systemctl");
  struct Case {
    std::string act, error;
  } cases[] = {
      {"logoff", "log out from your desktop's own menu"},
      {"reboot", "unknown power action \"reboot\""},
      {"lock\n; rm", "unknown power action \"lock\\n; rm\""},
      {"", "unknown power action \"\""},
  };
  for (const auto& c : cases) {
    auto s = power_action_job(c.act);
    ASSERT_FALSE(s.ok()) << c.act;
    EXPECT_EQ(s.error().full(), c.error);
  }
  // apply_power_action refuses logoff with the plain unknown message, unlike power_action_job,
  // which explains it.
  auto s = apply_power_action("logoff");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "unknown power action \"logoff\"");
  EXPECT_EQ(bin.calls("loginctl"), "");
  EXPECT_EQ(bin.calls("systemctl"), "");
}

TEST(ClipActions, PowerFailures) {
  FakeBin bin;
  bin.script("systemctl", "echo 'Access denied' >&2; exit 1");
  // kill -9 $$ makes the fake die by a signal, which the error reports by number and name.
  bin.script("loginctl", "kill -9 $$");
  auto s = power_action_job("sleep");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "systemctl suspend failed with exit status: 1");
  s = power_action_job("lock");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "loginctl lock-session failed with signal: 9 (SIGKILL)");

  // A second FakeBin with no programs leaves systemctl unfound, so the error is the OS error for a
  // missing file.
  FakeBin empty;
  s = power_action_job("shutdown");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "No such file or directory (os error 2)");
}

TEST(ClipActions, OpeningUrlsAndApps) {
  FakeBin bin;
  bin.recording("xdg-open");
  bin.recording("kestrown-app");
  std::string marker = (bin.dir() / "injected").string();
  // The URL carries shell substitutions. The marker file staying absent shows the URL reached
  // xdg-open as one argument, not through a shell.
  std::string url = "https://example.org/a b?q=$(touch " + marker + ");x`id`&y=1";
  ASSERT_TRUE(open_url_job(url).ok());
  ASSERT_TRUE(open_target({"--", "file:///tmp/x"}).ok());
  EXPECT_EQ(bin.calls("xdg-open"), url + "\nfile:///tmp/x\n");
  EXPECT_FALSE(std::filesystem::exists(marker));

  ASSERT_TRUE(launch_app_job("kestrown-app").ok());
  ASSERT_TRUE(open_target({"-a", "--", "kestrown-app"}).ok());  // the last argument is the target
  // Two empty lines mean the app ran twice, each time with no argument.
  EXPECT_EQ(bin.calls("kestrown-app"), "\n\n");  // run without arguments
  EXPECT_TRUE(no_children_left());
}

TEST(ClipActions, OpeningFailures) {
  FakeBin bin;
  bin.script("xdg-open", "exit 4");
  auto s = open_url_job("https://example.org/\"x\"");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "xdg-open \"https://example.org/\\\"x\\\"\" failed with exit status: 4");

  bin.script("kestrown-app", "exit 2");
  s = launch_app_job("kestrown-app");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "kestrown-app \"kestrown-app\" failed with exit status: 2");

  s = launch_app_job("kestrown-no-such-app");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "No such file or directory (os error 2)");
}

// Texts that start like an option, or that name a path, are refused before any program runs.
TEST(ClipActions, APhoneTextCannotBecomeAnOptionOrAPath) {
  FakeBin bin;
  bin.recording("xdg-open");
  auto s = open_url_job("--help://x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "not something xdg-open can open: \"--help://x\"");
  s = launch_app_job("/bin/sh");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "not an application name: \"/bin/sh\"");
  s = launch_app_job("../../bin/true");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(bin.calls("xdg-open"), "");
}

}  // namespace
}  // namespace ks
