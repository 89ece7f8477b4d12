/*
 * Runs the XTest backend against one Xvfb shared by the suite, with an XWatcher window holding
 * focus so injected input reaches a client the test can read. Tests apply InputEvents and check
 * the pointer through xdotool and the watcher, button numbers for clicks and scroll, and X
 * keycodes for text and combos. Others pin x_keycode and the connect errors, including a server
 * that vanishes under a live backend.
 */
#include "linux/x11_xtest.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input_x_watcher.hpp"
#include "input_xvfb.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::XWatcher;
using testing::Xvfb;

// Concatenates block times times; 24 times a two-line block gives 48 lines.
std::vector<std::string> repeat(std::initializer_list<std::string> block, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), block);
  return out;
}

// What another X client (xdotool) reports as the pointer position, polled until it matches.
std::string xdotool_location(const std::string& want) {
  std::string got;
  // Polls up to 100 times, 20 ms apart; a failed popen or empty output leaves got empty that
  // round. The text is cut before " screen" for comparison.
  for (int i = 0; i < 100; ++i) {
    FILE* p = ::popen("xdotool getmouselocation", "r");
    char buf[256] = {0};
    if (p) {
      if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
      ::pclose(p);
    }
    got = buf;
    if (got.rfind(want, 0) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  return got.substr(0, got.find(" screen"));
}

class InputXTest : public ::testing::Test {
 protected:
  // DISPLAY is set so connect_xtest and xdotool reach this server.
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // The watcher comes first, so its window has the focus and the pointer is at 100,100 before the
  // backend connects.
  void SetUp() override {
    watcher_ = std::make_unique<XWatcher>(xvfb_->display());
    ASSERT_TRUE(watcher_->ok());
    auto backend = connect_xtest();
    ASSERT_TRUE(backend.ok()) << backend.error().full();
    backend_ = std::move(backend.value());
  }

  void apply_ok(const InputEvent& e) {
    Status s = backend_->apply(e);
    EXPECT_TRUE(s.ok()) << debug_form(e) << ": " << s.error().full();
  }

  static Xvfb* xvfb_;
  std::unique_ptr<XWatcher> watcher_;
  std::unique_ptr<XTestBackend> backend_;
};
Xvfb* InputXTest::xvfb_ = nullptr;

// From 500,500, 500+30-3 gives 527 and 500-20+2 gives 482; the absolute and zero moves leave the
// pointer there.
TEST_F(InputXTest, RelativeMovesAreSeenByOtherClients) {
  watcher_->warp(500, 500);
  apply_ok(InputEvent::MoveRel{30, -20});
  apply_ok(InputEvent::MoveRel{-3, 2});
  EXPECT_EQ(xdotool_location("x:527 y:482"), "x:527 y:482");
  apply_ok(InputEvent::MoveAbs{5, 5});  // accepted and ignored
  apply_ok(InputEvent::MoveRel{0, 0});
  EXPECT_EQ(watcher_->pointer(), (std::pair{527, 482}));
}

TEST_F(InputXTest, ClicksAndButtonsArriveAsButtonEvents) {
  apply_ok(InputEvent::Click{MouseButton::R});
  apply_ok(InputEvent::Click{MouseButton::M});
  apply_ok(InputEvent::ButtonDir{MouseButton::L, ButtonDirection::Down});
  apply_ok(InputEvent::ButtonDir{MouseButton::L, ButtonDirection::Up});
  EXPECT_THAT(watcher_->events(6), ElementsAre("ButtonPress 3", "ButtonRelease 3", "ButtonPress 2", "ButtonRelease 2",
                                               "ButtonPress 1", "ButtonRelease 1"));
}

// Vertical scroll accumulates: positive y presses button 5 and negative y presses button 4, at
// most 12 notches per event, with the rest carried.
TEST_F(InputXTest, ScrollNotchesKeepRemaindersAndClampAtTwelve) {
  const std::initializer_list<std::string> down = {"ButtonPress 5", "ButtonRelease 5"};
  apply_ok(InputEvent::Scroll{0, 30});  // 12 down, 18 kept
  apply_ok(InputEvent::Scroll{0, -5});  // 18 - 5 = 13: 12 down, 1 kept
  EXPECT_THAT(watcher_->events(48), ElementsAreArray(repeat(down, 24)));
  apply_ok(InputEvent::Scroll{0, 0});  // the kept notch
  EXPECT_THAT(watcher_->events(2), ElementsAreArray(repeat(down, 1)));
  apply_ok(InputEvent::Scroll{0, 0});  // nothing left
  // Then -2 gives two button-4 notches, an x of 1 gives button 7, and {-1, 3} gives three button-5
  // notches before one button 6.
  apply_ok(InputEvent::Scroll{0, -2});
  apply_ok(InputEvent::Scroll{1, 0});
  apply_ok(InputEvent::Scroll{-1, 3});
  EXPECT_THAT(watcher_->events(14),
              ElementsAre("ButtonPress 4", "ButtonRelease 4", "ButtonPress 4", "ButtonRelease 4",  //
                          "ButtonPress 7", "ButtonRelease 7",                                      //
                          "ButtonPress 5", "ButtonRelease 5", "ButtonPress 5", "ButtonRelease 5",  //
                          "ButtonPress 5", "ButtonRelease 5", "ButtonPress 6", "ButtonRelease 6"));
}

TEST_F(InputXTest, TextAndCombosArriveAsKeyEvents) {
  apply_ok(InputEvent::Text{"Hi!\xc3\xa9\r"});  // é and the carriage return have no key
  apply_ok(InputEvent::Combo{{"ctrl"}, "c"});
  // X keycodes are Linux codes plus 8: shift 42 to 50, h 35 to 43, i 23 to 31, 1 2 to 10, ctrl 29
  // to 37, c 46 to 54.
  EXPECT_THAT(watcher_->events(14),
              ElementsAre("KeyPress 50", "KeyPress 43", "KeyRelease 43", "KeyRelease 50",  // H
                          "KeyPress 31", "KeyRelease 31",                                  // i
                          "KeyPress 50", "KeyPress 10", "KeyRelease 10", "KeyRelease 50",  // !
                          "KeyPress 37", "KeyPress 54", "KeyRelease 54", "KeyRelease 37"));
}

// The click after the failure is the first thing the watcher sees, so no modifier was pressed.
TEST_F(InputXTest, UnknownComboKeySendsNothing) {
  Status s = backend_->apply(InputEvent::Combo{{"ctrl", "shift"}, "f13"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "no Linux key code for f13");
  apply_ok(InputEvent::Click{MouseButton::L});  // the marker: nothing came before it
  EXPECT_THAT(watcher_->events(2), ElementsAre("ButtonPress 1", "ButtonRelease 1"));
}

// 247 is the first code to reach 255, and every code above it, such as 0x110, stays there.
TEST(InputXTestKeycodes, LinuxCodePlusEightCappedAt255) {
  EXPECT_EQ(x_keycode(42), 50);
  EXPECT_EQ(x_keycode(1), 9);
  EXPECT_EQ(x_keycode(246), 254);
  EXPECT_EQ(x_keycode(247), 255);
  EXPECT_EQ(x_keycode(248), 255);
  EXPECT_EQ(x_keycode(0x110), 255);
}

// A server started without XTest fails at the extension query; a display with no server and an
// unset DISPLAY both fail at connecting.
TEST(InputXTestConnect, ErrorsNameTheStepThatFailed) {
  {
    Xvfb bare(false);
    ::setenv("DISPLAY", bare.display().c_str(), 1);
    auto backend = connect_xtest();
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error().message(), "asking for XTest");
  }
  ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
  auto none = connect_xtest();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "connecting to the X server");
  ::unsetenv("DISPLAY");
  auto unset = connect_xtest();
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "connecting to the X server");
}

TEST(InputXTestConnect, BrokenConnectionFailsEveryLaterEvent) {
  std::unique_ptr<XTestBackend> backend;
  {
    Xvfb doomed;
    ::setenv("DISPLAY", doomed.display().c_str(), 1);
    auto made = connect_xtest();
    ASSERT_TRUE(made.ok()) << made.error().full();
    backend = std::move(made.value());
    ASSERT_TRUE(backend->apply(InputEvent::MoveRel{1, 1}).ok());
  }  // the server is gone
  // The first sends may still fit the socket buffer; a broken pipe shows within a few.
  Status first = backend->apply(InputEvent::MoveRel{1, 1});
  for (int i = 0; i < 5 && first.ok(); ++i) first = backend->apply(InputEvent::Click{MouseButton::L});
  ASSERT_FALSE(first.ok());
  // After the connection breaks, later events fail with exactly the first error's text.
  Status later = backend->apply(InputEvent::Text{"abc"});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().full(), first.error().full());
  EXPECT_EQ(later.error().full(), "the connection to the X server failed or broke");
}

}  // namespace
}  // namespace ks
