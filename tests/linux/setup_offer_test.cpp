// The window offer of the permission step, with fake dialog and privilege programs on PATH.
#include <cstdlib>

#include <gtest/gtest.h>

#include "clip_fake_bin.hpp"
#include "linux/installer.hpp"
#include "linux/permission_step.hpp"

namespace ks {
namespace {

// Clears the display and user variables on entry and again on exit, so each case sees only the
// ones it sets and none leak into later tests.
struct Env {
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto name : {"DISPLAY", "WAYLAND_DISPLAY", "USER", "LOGNAME"}) ::unsetenv(name);
    for (auto [k, v] : vars) ::setenv(k, v, 1);
  }
  ~Env() {
    for (auto name : {"DISPLAY", "WAYLAND_DISPLAY", "USER", "LOGNAME"}) ::unsetenv(name);
  }
};

// Zenity exiting 0 means Set up was chosen; the privileged step then runs and a second zenity call
// confirms.
TEST(OfferUinputSetup, AsksWithZenityRunsTheStepAndConfirms) {
  ks::testing::FakeBin bin{"sh"};
  bin.recording("zenity", "exit 0");
  bin.recording("pkexec", "exit 0");
  Env env{{"DISPLAY", ":42"}, {"USER", "ann"}};
  EXPECT_TRUE(offer_uinput_setup());
  // Each recorded call is its arguments joined by | and ended by a newline, so this holds the
  // question and then the info message.
  EXPECT_EQ(bin.calls("zenity"),
            "--question|--title=Kestrown|--ok-label=Set up|--cancel-label=Not now|--text|"
            "Kestrown cannot move the cursor on this desktop.\n\nIt can set up a virtual mouse in the kernel "
            "instead, which works everywhere. This needs your password once, and takes effect after you log "
            "out and back in.\n\nSet it up now?\n"
            "--info|--title=Kestrown|--text|Done. Log out and back in, and the cursor will work.\n");
  // pkexec runs the permission script for the user named by USER through /bin/sh -c.
  EXPECT_EQ(bin.calls("pkexec"), "/bin/sh|-c|" + permission_script("ann") + "\n");
}

// Only sh and which are allowed besides the recorded fakes, so a null zenity or kdialog means that
// program is not on PATH.
TEST(OfferUinputSetup, AnswersTable) {
  struct Case {
    const char* name;
    const char* zenity;  // body, or null for no zenity
    const char* kdialog;
    bool display;
    bool expected;
  };
  const Case cases[] = {
      {"not now", "exit 1", nullptr, true, false},
      {"no display: never asks", "exit 0", nullptr, false, false},
      {"no dialog program", nullptr, nullptr, true, false},
      {"kdialog when zenity is missing", nullptr, "exit 0", true, true},
  };
  for (const auto& c : cases) {
    ks::testing::FakeBin bin;
    for (auto tool : {"sh", "which"}) bin.allow(tool);
    if (c.zenity) bin.recording("zenity", c.zenity);
    if (c.kdialog) bin.recording("kdialog", c.kdialog);
    bin.recording("pkexec", "exit 0");
    Env env{{"USER", "ann"}};
    // DISPLAY is set only for the cases that have a display; Env has already cleared it.
    if (c.display) ::setenv("DISPLAY", ":42", 1);
    EXPECT_EQ(offer_uinput_setup(), c.expected) << c.name;
    // With no display the dialog program is never started, even though it would answer yes.
    if (!c.display) EXPECT_EQ(bin.calls("zenity"), "") << c.name;
  }
}

// pkexec exiting 126 counts as declined, and sudo is not tried after it.
TEST(OfferUinputSetup, DeclinedAuthorisationIsNo) {
  ks::testing::FakeBin bin{"sh"};
  bin.recording("zenity", "exit 0");
  bin.recording("pkexec", "exit 126");
  bin.recording("sudo", "exit 0");
  Env env{{"WAYLAND_DISPLAY", "wayland-0"}, {"LOGNAME", "bob"}};
  EXPECT_FALSE(offer_uinput_setup());
  EXPECT_EQ(bin.calls("sudo"), "");
}

TEST(PermissionScript, QuotesTheUserAsOneWord) {
  // Each single quote is closed, escaped and reopened as '\'' inside a single-quoted word, so
  // spaces, semicolons and $(...) stay literal.
  EXPECT_EQ(shell_quote("a'b c;$(x)"), "'a'\\''b c;$(x)'");
  std::string s = permission_script("ann");
  EXPECT_EQ(s.substr(0, 7), "set -e\n");
  // The script starts with set -e and adds the quoted user to the input group.
  EXPECT_NE(s.find("\nusermod -a -G input 'ann'\n"), std::string::npos);
}

// --uninstall says only what there was: what it removed, and root's files that it leaves.
TEST(Uninstall, MessageNamesOnlyWhatExists) {
  // Each row gives the removed paths, the root-owned paths left behind and the full message; the
  // left-behind note says it or them to match the count.
  struct Case {
    std::vector<std::string> removed, left;
    std::string message;
  } cases[] = {
      {{}, {}, "Nothing to remove: Kestrown is not installed for this user.\n"},
      {{"/h/.config/autostart/kestrown-server.desktop", "/h/.local/bin/kestrown-server"},
       {},
       "Kestrown removed: /h/.config/autostart/kestrown-server.desktop, /h/.local/bin/kestrown-server.\n"},
      {{"/h/.local/bin/kestrown-server"},
       {kUdevRulePath},
       "Kestrown removed: /h/.local/bin/kestrown-server.\nLeft in place: /etc/udev/rules.d/70-kestrown-uinput.rules; "
       "delete it with sudo if you want it gone.\n"},
      {{},
       {kUdevRulePath, kModulesLoadPath},
       "Nothing to remove: Kestrown is not installed for this user.\nLeft in place: "
       "/etc/udev/rules.d/70-kestrown-uinput.rules, /etc/modules-load.d/kestrown-uinput.conf; delete them with sudo "
       "if you want them gone.\n"},
  };
  // uninstall_message is checked on its own, without touching any files.
  for (const auto& c : cases) EXPECT_EQ(uninstall_message(c.removed, c.left), c.message);
}

}  // namespace
}  // namespace ks
