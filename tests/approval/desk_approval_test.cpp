/*
 * Tests the approval dialog: cleaning the phone's name, the prompt text, the kdialog markup, and
 * ask_approval run against fake zenity or kdialog scripts. The fixture gives each test a PATH
 * directory, DISPLAY set and WAYLAND_DISPLAY cleared. It records each fake's arguments and
 * captures standard output so the log lines can be checked. The cases fix which exit statuses and
 * stderr texts mean Approved, Denied or Unavailable, which program is tried first, and what is
 * logged when no dialog can be shown.
 */
#include "approval/approval.hpp"

#include <gtest/gtest.h>

#include "approval/dialog_markup.hpp"
#include "../support/desk_fixtures.hpp"

namespace ks {
namespace {

using testing_desk::ScopedEnv;
using testing_desk::ScratchDir;
using testing_desk::split_nul;

// Quotes and backslashes are dropped, and names over 40 characters are cut to 40 with no ellipsis.
// A name with nothing visible becomes A phone, while the spaces around a visible name stay.
TEST(CleanDeviceName, FiltersAndCuts) {
  EXPECT_EQ(clean_device_name("\"phone\"\\ "), "phone ");
  EXPECT_EQ(clean_device_name(std::string(60, 'a')), std::string(40, 'a'));
  // 45 characters of which 6 are double quotes: the 39 others stay.
  std::string quoted = "\"\"\"" + std::string(39, 'b') + "\"\"\"";
  ASSERT_EQ(quoted.size(), 45u);
  // Filtering comes before cutting: cutting first would keep 3 quotes and 37 b, leaving 37 once
  // the quotes went, not 39.
  EXPECT_EQ(clean_device_name(quoted), std::string(39, 'b'));
  EXPECT_EQ(clean_device_name(""), "A phone");
  EXPECT_EQ(clean_device_name(" \n\"\t\r "), "A phone");
  EXPECT_EQ(clean_device_name("\u200b"), "A phone");
  // Zero-width and byte-order characters mixed with an ideographic space count as nothing visible.
  EXPECT_EQ(clean_device_name("\u200b\ufeff \u3000"), "A phone");
  EXPECT_EQ(clean_device_name("  Pixel  "), "  Pixel  ");
  // Characters, not bytes, count toward the 40.
  std::string wide;
  for (int i = 0; i < 45; ++i) wide += "\xC3\xA9";  // é
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xC3\xA9";
  // The 45 é take 90 bytes, and the result keeps 40 of them in 80 bytes.
  EXPECT_EQ(clean_device_name(wide), forty);
  // Cleaning a cleaned name changes nothing.
  for (const std::string& s : std::vector<std::string>{"\"phone\"\\ ", std::string(60, 'a'), "", wide}) {
    EXPECT_EQ(clean_device_name(clean_device_name(s)), clean_device_name(s));
  }
}

TEST(ApprovalPrompt, NamesBothSides) {
  EXPECT_EQ(approval_prompt("Pixel", "Desk"),
            "Pixel wants to control Desk.\n\nAllow it to move the cursor and type here?");
  // An empty phone name takes the same default as clean_device_name, and the desk name loses its
  // newline.
  EXPECT_EQ(approval_prompt("", "a\nb"), "A phone wants to control ab.\n\nAllow it to move the cursor and type here?");
}

TEST(KdialogText, EscapesMarkupKeepsLines) {
  // Angle brackets, ampersand and the single quote become entities, and each newline becomes a
  // <br>, all inside <qt>.
  EXPECT_EQ(kdialog_plain_text("<b>x</b> & 'y'\n\nok?"),
            "<qt>&lt;b&gt;x&lt;/b&gt; &amp; &#39;y&#39;<br><br>ok?</qt>");
}

// A PATH with only `sh` and the fake dialogs the test writes; every fake records its
// arguments NUL-separated in argv.rec and then does what `action` says.
class FakeDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink("/bin/sh", dir_.path() / "sh");
    testing_desk::init_test_logging();
  }
  void add(const std::string& program, const std::string& action) {
    // NUL separators let arguments that hold newlines, such as the prompt, come back whole; the
    // action runs after the recording.
    dir_.write(program,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + (dir_.path() / "argv.rec").string() +
                   "'; done\n" + action + "\n",
               true);
  }
  std::vector<std::string> recorded() { return split_nul(dir_.read("argv.rec")); }
  // PATH is replaced only for this call, and stdout is captured around it because the log lines
  // are read from there. The name passed in carries quotes that cleaning removes.
  ApprovalOutcome ask(std::string* log) {
    ScopedEnv path("PATH", dir_.path().c_str());
    testing_desk::capture_stdout();
    auto outcome = ask_approval("\"Pixel\"", "Desk");
    *log = testing_desk::captured_stdout();
    return outcome;
  }

  ScratchDir dir_;
  ScopedEnv display_{"DISPLAY", ":99"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
};

// --no-markup keeps zenity from reading the prompt as markup, and the prompt arrives with the
// quotes around Pixel already removed.
const std::vector<std::string> kZenityArgs = {
    "--question", "--title=Kestrown", "--ok-label=Allow", "--cancel-label=Deny", "--no-markup", "--text",
    "Pixel wants to control Desk.\n\nAllow it to move the cursor and type here?"};

TEST_F(FakeDialog, ZenityExitStatusDecides) {
  const std::pair<const char*, ApprovalOutcome> cases[] = {
      {"exit 0", ApprovalOutcome::Approved},
      {"exit 1", ApprovalOutcome::Denied},
      {"exit 5", ApprovalOutcome::Unavailable},
      {"kill -9 $$", ApprovalOutcome::Unavailable},
  };
  for (const auto& [action, want] : cases) {
    // Removing argv.rec each round makes recorded show only this call's arguments.
    std::filesystem::remove(dir_.path() / "argv.rec");
    add("zenity", action);
    std::string log;
    EXPECT_EQ(ask(&log), want) << action;
    EXPECT_EQ(recorded(), kZenityArgs) << action;
    // Only the unavailable outcomes log the fallback; a plain exit 1 is a Deny and logs nothing
    // about it.
    if (std::string(action) == "exit 5") {
      EXPECT_NE(log.find("kestrown_server::approval: the dialog could not be shown (exit status: 5); falling back to the PIN"),
                std::string::npos) << log;
    } else if (std::string(action) == "kill -9 $$") {
      EXPECT_NE(log.find("the dialog could not be shown (signal: 9 (SIGKILL)); falling back to the PIN"),
                std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
    }
  }
}

// Both programs exit 1 for Deny and when they cannot reach the display; only what they say on
// standard error tells the two apart.
TEST_F(FakeDialog, ADialogThatCannotReachTheDisplayIsNoDeny) {
  const struct {
    const char* program;
    const char* action;
    ApprovalOutcome want;
    const char* logged;  // the INFO line's placeholder, or nothing logged
  } cases[] = {
      {"zenity", "echo '(zenity:4242): Gtk-WARNING **: 12:00:00.000: cannot open display: :299' >&2; exit 1",
       ApprovalOutcome::Unavailable, "exit status: 1: cannot open display: :299"},
      {"zenity", "echo 'Failed to open display :299' >&2; exit 1", ApprovalOutcome::Unavailable,
       "exit status: 1: Failed to open display :299"},
      {"kdialog",
       "echo 'qt.qpa.xcb: could not connect to display :299' >&2\n"
       "echo 'This application failed to start because no Qt platform plugin could be initialized.' >&2; exit 1",
       ApprovalOutcome::Unavailable, "exit status: 1: could not connect to display :299"},
      {"kdialog", "echo 'This application failed to start because no Qt platform plugin could be initialized.' >&2; exit 1",
       ApprovalOutcome::Unavailable, "exit status: 1: no Qt platform plugin could be initialized."},
      // What a dialog that was shown says does not matter.
      {"zenity", "echo 'Gtk-Message: 12:00:00.000: GtkDialog mapped without a transient parent.' >&2; exit 1",
       ApprovalOutcome::Denied, nullptr},
      {"zenity", "echo 'cannot open display: :299' >&2; exit 0", ApprovalOutcome::Approved, nullptr},
  };
  for (const auto& c : cases) {
    // Both programs are removed each round, so only the one under test is found.
    std::filesystem::remove(dir_.path() / "zenity");
    std::filesystem::remove(dir_.path() / "kdialog");
    add(c.program, c.action);
    std::string log;
    EXPECT_EQ(ask(&log), c.want) << c.action;
    // The logged reason is the exit status followed by the stderr line that reported the display
    // failure.
    if (c.logged)
      EXPECT_NE(log.find(fmt::format(" INFO kestrown_server::approval: the dialog could not be shown ({}); falling back to "
                                     "the PIN\n",
                                     c.logged)),
                std::string::npos)
          << log;
    else
      EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
  }
}

TEST_F(FakeDialog, KdialogWhenNoZenity) {
  add("kdialog", "exit 1");
  std::string log;
  // With no zenity, kdialog is used, and its exit 1 with no display message is a Deny.
  EXPECT_EQ(ask(&log), ApprovalOutcome::Denied);
  const std::vector<std::string> want = {
      "--title", "Kestrown", "--yes-label", "Allow", "--no-label", "Deny", "--yesno",
      "<qt>Pixel wants to control Desk.<br><br>Allow it to move the cursor and type here?</qt>"};
  // kdialog gets the prompt as <qt> markup with <br> lines, unlike zenity's plain text.
  EXPECT_EQ(recorded(), want);
}

TEST_F(FakeDialog, ZenityPreferredOverKdialog) {
  add("zenity", "exit 0");
  add("kdialog", "exit 1");
  std::string log;
  EXPECT_EQ(ask(&log), ApprovalOutcome::Approved);
  // Only zenity's arguments are recorded, so kdialog never ran.
  EXPECT_EQ(recorded(), kZenityArgs);
}

TEST_F(FakeDialog, NoDialogProgram) {
  std::string log;
  EXPECT_EQ(ask(&log), ApprovalOutcome::Unavailable);
  EXPECT_NE(log.find("no zenity or kdialog to ask with; falling back to the PIN. Install either one for the one-click approval."),
            std::string::npos) << log;
}

TEST_F(FakeDialog, ProgramThatCannotStart) {
  // Found by the lookup, but not executable as a program.
  dir_.write("zenity", "not a program", false);
  // The file is readable and executable but is no program, so starting it fails, which also gives
  // Unavailable.
  std::filesystem::permissions(dir_.path() / "zenity", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::string log;
  EXPECT_EQ(ask(&log), ApprovalOutcome::Unavailable);
  EXPECT_NE(log.find("could not run the dialog ("), std::string::npos) << log;
}

TEST_F(FakeDialog, NeedsAGraphicalSession) {
  add("zenity", "exit 0");
  std::string log;
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(ask(&log), ApprovalOutcome::Unavailable);
    EXPECT_NE(log.find("no graphical session to ask in; falling back to the PIN"), std::string::npos) << log;
    // Without a display nothing runs, so argv.rec stays empty.
    EXPECT_TRUE(recorded().empty());
    // Wayland alone is enough.
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    // WAYLAND_DISPLAY set even to an empty value counts as a graphical session, so the dialog runs
    // and approves.
    EXPECT_EQ(ask(&log), ApprovalOutcome::Approved);
  }
}

}  // namespace
}  // namespace ks
