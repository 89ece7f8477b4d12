/*
 * Runs choose_input_backend with a FakeUinput whose open fails and a FakePortalBus that may or may
 * not serve a portal. It then checks the WARN lines logged, the chosen backend's type and
 * description, and the errors when no portal answers. Which error text appears depends on the
 * uinput errno: EACCES adds a restart hint, while ENOENT and ENODEV do not.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../input/input_log_capture.hpp"
#include "input/status_texts.hpp"
#include "input_fake_uinput.hpp"
#include "linux/backend_choice.hpp"
#include "linux/portal.hpp"
#include "portal_fake_bus.hpp"

namespace ks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Prefix of the error when the portal fails while open had failed with EACCES; the portal's cause
// follows the colon.
const std::string kRefusedContext =
    "this desktop refused or never answered. Restarting the server offers the kernel road instead, which needs no "
    "desktop cooperation: ";

// A Wayland session without XWayland and without uinput access, where the permission
// step finds no way to ask and declines.
class PortalChoice : public ::testing::Test {
 protected:
  // Environment is process-wide and set once: PATH holds only a bin directory with sh, and
  // XDG_CONFIG_HOME points at the scratch directory. WAYLAND_DISPLAY is set and DISPLAY is
  // removed.
  static void SetUpTestSuite() {
    ks::testing::init_test_logging("info");
    dir_ = new testing::ScratchDir;
    std::filesystem::create_directory(dir_->path() / "bin");
    std::filesystem::create_symlink("/bin/sh", dir_->path() / "bin" / "sh");
    ::setenv("PATH", (dir_->path() / "bin").c_str(), 1);
    ::setenv("USER", "tester", 1);
    ::setenv("XDG_CONFIG_HOME", dir_->path().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    ::unsetenv("DISPLAY");
  }
  static void TearDownTestSuite() { delete dir_; }

  // The WARN lines of one choice and its outcome.
  std::vector<std::string> choose(Result<std::unique_ptr<InputBackend>>& out, int uinput_errno = EACCES) {
    testing::FakeUinput uinput;
    uinput.open_errno = uinput_errno;
    testing::LogCapture capture;
    out = choose_input_backend(uinput);
    std::vector<std::string> warnings;
    for (const auto& l : capture.lines()) {
      if (l.rfind(" WARN", 0) == 0) warnings.push_back(l);
    }
    return warnings;
  }

  static inline testing::ScratchDir* dir_ = nullptr;
};

// Expects no warning, a PortalBackend and its description; a left click then reaches the bus as
// button 272 pressed and released.
TEST_F(PortalChoice, AGrantingPortalIsTheRoadUnderWayland) {
  testing::FakePortalBus bus(dir_->path());
  bus.start_portal();
  Result<std::unique_ptr<InputBackend>> chosen = Error("not chosen");
  EXPECT_THAT(choose(chosen), IsEmpty());
  ASSERT_TRUE(chosen.ok()) << chosen.error().full();
  auto* portal = dynamic_cast<PortalBackend*>(chosen->get());
  ASSERT_NE(portal, nullptr);
  EXPECT_EQ(input_backend_description(), "the desktop's RemoteDesktop portal");

  // Drops the set-up calls so only the click's calls are compared.
  bus.forget_calls();
  EXPECT_TRUE((*chosen)->apply(InputEvent{InputEvent::Click{MouseButton::L}}).ok());
  EXPECT_THAT(bus.calls(), ElementsAre("NotifyPointerButton i:272 u:1", "NotifyPointerButton i:272 u:0"));
}

// The D-Bus cause shows up once in the warning and again after kRefusedContext in the returned
// error.
TEST_F(PortalChoice, NoPortalOnTheBusIsWarnedAndEndsTheChoice) {
  testing::FakePortalBus bus(dir_->path());
  const std::string cause =
      "[org.freedesktop.DBus.Error.ServiceUnknown] The name org.freedesktop.portal.Desktop was not provided by any "
      ".service files";
  Result<std::unique_ptr<InputBackend>> chosen = Error("not chosen");
  EXPECT_THAT(choose(chosen),
              ElementsAre(" WARN kestrown_server::linux: the desktop portal did not grant input (" + cause + ")"));
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().full(), kRefusedContext + cause);
}

// The kernel road is offered only where there is a /dev/uinput to take it through.
TEST_F(PortalChoice, WithoutADeviceNodeNoKernelRoadIsOffered) {
  testing::FakePortalBus bus(dir_->path());
  const std::string cause =
      "[org.freedesktop.DBus.Error.ServiceUnknown] The name org.freedesktop.portal.Desktop was not provided by any "
      ".service files";
  // Both errnos mean no device node, so the error carries the cause with no restart hint.
  for (int missing : {ENOENT, ENODEV}) {
    Result<std::unique_ptr<InputBackend>> chosen = Error("not chosen");
    choose(chosen, missing);
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error().full(), "this desktop refused or never answered: " + cause) << missing;
  }
}

// The silent portal never answers the session request: the choice waits at least 8 seconds, and
// the bus sees only that one call.
TEST_F(PortalChoice, APortalThatNeverOpensASessionIsGivenEightSeconds) {
  testing::FakePortalBus bus(dir_->path());
  bus.start_portal({"create=silent"});
  const std::string cause =
      "the desktop never answered (opening a session, waited 8s). Its RemoteDesktop portal is missing or not "
      "responding, xdg-desktop-portal-gnome and xdg-desktop-portal-kde are the usual providers";
  Result<std::unique_ptr<InputBackend>> chosen = Error("not chosen");
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(choose(chosen),
              ElementsAre(" WARN kestrown_server::linux: the desktop portal did not grant input (" + cause + ")"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().full(), kRefusedContext + cause);
  EXPECT_EQ(bus.calls().size(), 1u);
}

}  // namespace
}  // namespace ks
