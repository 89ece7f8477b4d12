/*
 * Checks the order in which choose_input_backend tries its roads. uinput comes first, then XTest
 * on an X server, then the portal, with XTest through XWayland as the last resort. Each case sets
 * up the fake uinput and the Wayland and X environment, captures the log and compares the warnings
 * in order, the backend kind and its description or error. Two Xvfb servers live for the whole
 * suite, PATH holds only sh and the session bus address names a missing socket, so the portal
 * always fails with the same no-bus error.
 */
#include "linux/backend_choice.hpp"

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../input/input_log_capture.hpp"
#include "input/status_texts.hpp"
#include "input_fake_uinput.hpp"
#include "input_xvfb.hpp"
#include "linux/uinput_backend.hpp"
#include "linux/x11_xtest.hpp"

namespace ks {
namespace {

using ::testing::ElementsAreArray;

class ChoiceEnv : public ::testing::Environment {
 public:
  // Info level, so the INFO line naming the chosen backend is captured.
  void SetUp() override { ks::testing::init_test_logging("info"); }
};
// Registered during static initialisation, so logging is set up before any test runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ChoiceEnv);

// The portal is tried on a session bus that is not there.
const std::string kNoBus =
    "no session D-Bus, is this a desktop session?: [org.freedesktop.DBus.Error.FileNotFound] Failed to open bus (No "
    "such file or directory)";
// The portal's error wrapped in the advice given when no road is left.
const std::string kRefused =
    "this desktop refused or never answered. Restarting the server offers the kernel road instead, which needs no "
    "desktop cooperation: " + kNoBus;
const std::string kPortalWarn = " WARN kestrown_server::linux: the desktop portal did not grant input (" + kNoBus + ")";

// How the fake uinput behaves, which display is set and which outcome is expected.
enum class Uinput { Works, SetupRejected, NoAccess };
enum class Display { None, WithXTest, WithoutXTest };
enum class Got { Uinput, XTest, Error };

struct Case {
  const char* what;
  Uinput uinput;
  bool wayland;
  Display display;
  std::vector<std::string> warnings;
  Got got;
  std::string text;  // the description recorded, or the error's full chain
};

class InputBackendChoice : public ::testing::Test {
 protected:
  // Starts one X server with XTest and one without. It then narrows PATH to sh and points the
  // session bus at a socket path that is never created.
  static void SetUpTestSuite() {
    with_ = new testing::Xvfb(true);
    without_ = new testing::Xvfb(false);
    // The permission step finds only sh, so it offers no window and declines.
    static char dir_template[] = "/tmp/kestrown-choice-XXXXXX";
    path_dir_ = ::mkdtemp(dir_template);
    std::filesystem::create_symlink("/bin/sh", path_dir_ + "/sh");
    ::setenv("PATH", path_dir_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path_dir_ + "/no-bus").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete with_;
    delete without_;
    std::filesystem::remove_all(path_dir_);
  }

  // EACCES makes the open fail. A rejected setup request lets the open succeed but makes the
  // device setup fail.
  void run(const Case& c) {
    SCOPED_TRACE(c.what);
    testing::FakeUinput sys;
    if (c.uinput == Uinput::NoAccess) sys.open_errno = EACCES;
    if (c.uinput == Uinput::SetupRejected) sys.reject = {0x405c5503, 0};
    if (c.wayland) ::setenv("WAYLAND_DISPLAY", "", 1);  // present, even empty
    else ::unsetenv("WAYLAND_DISPLAY");
    // DISPLAY names one of the two Xvfb servers, or is removed.
    if (c.display == Display::None) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", (c.display == Display::WithXTest ? with_ : without_)->display().c_str(), 1);

    testing::LogCapture capture;
    auto chosen = choose_input_backend(sys);
    auto lines = capture.lines();

    std::vector<std::string> warnings;
    for (const auto& l : lines) {
      // rfind at position 0 is a prefix test.
      if (l.rfind(" WARN", 0) == 0) warnings.push_back(l);
    }
    EXPECT_THAT(warnings, ElementsAreArray(c.warnings));
    switch (c.got) {
      case Got::Error:
        ASSERT_FALSE(chosen.ok());
        EXPECT_EQ(chosen.error().full(), c.text);
        break;
      case Got::Uinput:
        ASSERT_TRUE(chosen.ok()) << chosen.error().full();
        EXPECT_NE(dynamic_cast<UinputBackend*>(chosen->get()), nullptr);
        EXPECT_EQ(input_backend_description(), c.text);
        // For uinput, the last log line must announce the backend.
        EXPECT_EQ(lines.back(), " INFO kestrown_server::input: input: " + c.text);
        break;
      case Got::XTest:
        ASSERT_TRUE(chosen.ok()) << chosen.error().full();
        EXPECT_NE(dynamic_cast<XTestBackend*>(chosen->get()), nullptr);
        EXPECT_EQ(input_backend_description(), c.text);
        break;
    }
  }

  static testing::Xvfb* with_;
  static testing::Xvfb* without_;
  static inline std::string path_dir_;
};
// Static pointers defined outside the class; SetUpTestSuite fills them and TearDownTestSuite
// deletes them.
testing::Xvfb* InputBackendChoice::with_ = nullptr;
testing::Xvfb* InputBackendChoice::without_ = nullptr;

TEST_F(InputBackendChoice, TriesTheRoadsInOrder) {
  const std::string xtest_warn_prefix = " WARN kestrown_server::linux: XTest unavailable (asking for XTest: ";
  const Case cases[] = {
      {"uinput first, in every session kind", Uinput::Works, true, Display::WithXTest, {}, Got::Uinput,
       "a virtual device in the kernel (/dev/uinput)"},
      {"uinput without a display", Uinput::Works, false, Display::None, {}, Got::Uinput,
       "a virtual device in the kernel (/dev/uinput)"},
      {"uinput reachable but refused, then XTest",
       Uinput::SetupRejected,
       false,
       Display::WithXTest,
       {" WARN kestrown_server::linux: uinput was reachable but failed (uinput setup failed); trying the portal"},
       Got::XTest,
       "XTest on the X server"},
      {"X11 without XTest and without a portal",
       Uinput::NoAccess,
       false,
       Display::WithoutXTest,
       {xtest_warn_prefix + "the X server does not offer the XTEST extension); trying the portal", kPortalWarn},
       Got::Error,
       kRefused},
      {"Wayland without XWayland", Uinput::NoAccess, true, Display::None, {kPortalWarn}, Got::Error, kRefused},
      {"no graphical session", Uinput::NoAccess, false, Display::None, {}, Got::Error,
       "no graphical session and no /dev/uinput access. Run `kestrown-server --grant-uinput` once for headless use"},
      {"Wayland with XWayland lacking XTest", Uinput::NoAccess, true, Display::WithoutXTest, {kPortalWarn},
       Got::Error, kRefused},
  };
  // None of these cases sets the user notice.
  for (const auto& c : cases) run(c);
  EXPECT_EQ(input_notice(), std::nullopt);  // only the XWayland road writes one

  run({"Wayland with XWayland: the last resort",
       Uinput::NoAccess,
       true,
       Display::WithXTest,
       {kPortalWarn},
       Got::XTest,
       "XTest through XWayland, only older X11 windows will respond, native Wayland windows will not"});
  EXPECT_EQ(input_notice(),
            "This desktop would not grant input, so Kestrown is reaching the screen through XWayland: the cursor "
            "moves over older X11 windows and not over native ones. Restart the server on the computer to be "
            "offered the permanent fix again.");
}

TEST_F(InputBackendChoice, ProbeOpensForWritingAndClosesBeforeCreating) {
  testing::FakeUinput sys;
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  auto chosen = choose_input_backend(sys);
  ASSERT_TRUE(chosen.ok());
  // The first open, write-only and close-on-exec, is the probe. The descriptor the fake handed out
  // is closed before the same open is made again to create the device.
  ASSERT_GE(sys.calls.size(), 3u);
  EXPECT_EQ(sys.calls[0], fmt::format("open /dev/uinput {:#x}", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(sys.calls[1], "close 7");
  EXPECT_EQ(sys.calls[2], sys.calls[0]);
}

}  // namespace
}  // namespace ks
