/*
 * Checks how one open portal session turns each kind of input event into the notify calls the fake
 * portal records, started against a fake whose keyboard refuses key 20. The suite opens a single
 * session in SetUpTestSuite and shares it through static pointers, so every test drives the same
 * backend. Each test first clears the recorded calls, applies events through the backend, and
 * compares the lines the portal wrote. The opening requests are captured once, before any test
 * clears them, so the request counter can be checked from the start of the process.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../input/input_log_capture.hpp"
#include "linux/portal.hpp"
#include "portal_fake_bus.hpp"

namespace ks {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One granted session on a portal whose keyboard refuses key 20 (t).
class PortalEvents : public ::testing::Test {
 protected:
  // Runs once for all tests: logging, a scratch config home, the fake bus, then the session. The
  // ASSERT only returns early from this function, leaving backend_ null for SetUp to catch.
  static void SetUpTestSuite() {
    ks::testing::init_test_logging("info");
    dir_ = new testing::ScratchDir;
    ::setenv("XDG_CONFIG_HOME", dir_->path().c_str(), 1);
    bus_ = new testing::FakePortalBus(dir_->path());
    bus_->start_portal({"fail_key=20"});
    auto opened = open_portal_session();
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    // Ownership moves from the opened result into the raw static pointer, which TearDownTestSuite
    // deletes.
    backend_ = std::move(*opened).release();
    // Saved before any SetUp runs forget_calls, because these three requests happen only once per
    // suite.
    opening_ = bus_->calls();
  }
  static void TearDownTestSuite() {
    // Deletes in the reverse order of creation.
    delete backend_;
    delete bus_;
    delete dir_;
  }
  // Stops every test at once if the suite setup failed, and clears the calls so each test sees
  // only its own.
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    bus_->forget_calls();
  }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline testing::FakePortalBus* bus_ = nullptr;
  static inline PortalBackend* backend_ = nullptr;
  static inline std::vector<std::string> opening_;
};

// The suite's session is the process's first use of the request counter, so the tokens run
// kestrown0, 1 and 2.
TEST_F(PortalEvents, TheFirstRequestsOfTheProcessCountFromZero) {
  const std::string session = "/org/freedesktop/portal/desktop/session/test/kestrown";
  EXPECT_THAT(opening_,
              ElementsAre("CreateSession handle_token=s:kestrown0 session_handle_token=s:kestrown",
                          "SelectDevices " + session + " handle_token=s:kestrown1 persist_mode=u:2 types=u:3",
                          "Start " + session + " '' handle_token=s:kestrown2"));
}

// Formats the recorded lines: the portal writes doubles with one decimal and prefixes each
// argument with its D-Bus type letter.
std::string motion(const char* name, const char* a, const char* b) {
  return std::string(name) + " d:" + a + " d:" + b;
}
std::string wheel(int axis, int steps) { return fmt::format("NotifyPointerAxisDiscrete u:{} i:{}", axis, steps); }
std::string button(int code, int state) { return fmt::format("NotifyPointerButton i:{} u:{}", code, state); }
std::string key(int code, int state) { return fmt::format("NotifyKeyboardKeycode i:{} u:{}", code, state); }

TEST_F(PortalEvents, EachEventBecomesItsNotifyCalls) {
  struct Case {
    const char* what;
    InputEvent event;
    std::vector<std::string> calls;
  };
  // Scroll{a, b} puts b on axis 0 and a on axis 1: Scroll{-7, -1} sends axis 0 with -1 first, then
  // axis 1 with -7. A click is a press (1) and a release (0) of the same code.
  const Case cases[] = {
      {"move", InputEvent{InputEvent::MoveRel{4, -2}}, {motion("NotifyPointerMotion", "4.0", "-2.0")}},
      {"absolute moves change nothing", InputEvent{InputEvent::MoveAbs{10.5, 20.0}}, {}},
      {"scroll down three notches", InputEvent{InputEvent::Scroll{0, 3}}, {wheel(0, 3)}},
      {"scroll up", InputEvent{InputEvent::Scroll{0, -2}}, {wheel(0, -2)}},
      {"scroll right", InputEvent{InputEvent::Scroll{1, 0}}, {wheel(1, 1)}},
      {"both axes keep their signs unscaled, vertical first", InputEvent{InputEvent::Scroll{-7, -1}},
       {wheel(0, -1), wheel(1, -7)}},
      {"no scroll sends nothing", InputEvent{InputEvent::Scroll{0, 0}}, {}},
      {"large steps are sent whole", InputEvent{InputEvent::Scroll{0, 32767}}, {wheel(0, 32767)}},
      {"left click", InputEvent{InputEvent::Click{MouseButton::L}}, {button(272, 1), button(272, 0)}},
      {"right click", InputEvent{InputEvent::Click{MouseButton::R}}, {button(273, 1), button(273, 0)}},
      {"middle up", InputEvent{InputEvent::ButtonDir{MouseButton::M, ButtonDirection::Up}}, {button(274, 0)}},
      {"right down", InputEvent{InputEvent::ButtonDir{MouseButton::R, ButtonDirection::Down}}, {button(273, 1)}},
      {"text, with Shift around capitals and symbols, skipping what has no key",
       InputEvent{InputEvent::Text{"aB\xc3\xa9!"}},
       {key(30, 1), key(30, 0), key(42, 1), key(48, 1), key(48, 0), key(42, 0), key(42, 1), key(2, 1), key(2, 0),
        key(42, 0)}},
      {"combo: modifiers in order, released in reverse", InputEvent{InputEvent::Combo{{"ctrl", "alt"}, "Delete"}},
       {key(29, 1), key(56, 1), key(111, 1), key(111, 0), key(56, 0), key(29, 0)}},
  };
  // Each case is traced by name and starts from an empty call list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus_->forget_calls();
    Status s = backend_->apply(c.event);
    EXPECT_TRUE(s.ok()) << s.error().full();
    EXPECT_THAT(bus_->calls(), ElementsAreArray(c.calls));
  }
}

// The key name is resolved before anything is pressed, so not even ctrl goes down.
TEST_F(PortalEvents, AnUnknownKeyCallsNothing) {
  Status s = backend_->apply(InputEvent{InputEvent::Combo{{"ctrl"}, "nokey"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "no Linux key code for nokey");
  EXPECT_THAT(bus_->calls(), ::testing::IsEmpty());
}

TEST_F(PortalEvents, ARefusedKeyReleasesTheModifiersAndTheNextEventGoesThrough) {
  const std::string refused = "[org.freedesktop.DBus.Error.Failed] the key was not accepted";
  // Key 20 is refused on press; its release is never sent, but shift and ctrl are still let go in
  // reverse order.
  Status s = backend_->apply(InputEvent{InputEvent::Combo{{"ctrl", "shift"}, "t"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), refused);
  EXPECT_THAT(bus_->calls(), ElementsAreArray({key(29, 1), key(42, 1), key(20, 1), key(42, 0), key(29, 0)}));

  // Text stops at the first refused key, still letting go of Shift.
  bus_->forget_calls();
  // The a before T is typed whole, the a after it is never reached.
  s = backend_->apply(InputEvent{InputEvent::Text{"aTa"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), refused);
  EXPECT_THAT(bus_->calls(), ElementsAreArray({key(30, 1), key(30, 0), key(42, 1), key(20, 1), key(42, 0)}));

  bus_->forget_calls();
  // A refused key leaves the session usable for the next event.
  EXPECT_TRUE(backend_->apply(InputEvent{InputEvent::MoveRel{1, 1}}).ok());
  EXPECT_THAT(bus_->calls(), ElementsAreArray({motion("NotifyPointerMotion", "1.0", "1.0")}));
}

// The portal backend reports nothing at shutdown.
TEST_F(PortalEvents, ShutdownHasNoSummary) { EXPECT_EQ(backend_->shutdown(), std::nullopt); }

}  // namespace
}  // namespace ks
