/*
 * Exercises create_uinput_device, emit_input_event and UinputBackend against FakeUinput, comparing
 * its logged calls, set-up bytes and decoded records with exact lists. Device tests pin the
 * creation sequence, and that a dropped or failed device is destroyed and then closed. Backend
 * tests script write results to show each InputEvent turning into KEY or REL records, each
 * followed by SYN, and how a failed write ends an event while releases still run.
 */
#include <fcntl.h>
#include <linux/uinput.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux/uinput_backend.hpp"
#include "linux/uinput_device.hpp"
#include "input_fake_uinput.hpp"

namespace ks {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeUinput;

// Clears the creation calls so callers see only later ones; EXPECT_TRUE is used because ASSERT_
// macros need a void function.
UinputDevice made(FakeUinput& sys) {
  auto dev = create_uinput_device(sys);
  EXPECT_TRUE(dev.ok());
  sys.calls.clear();
  return std::move(dev.value());
}

// Applies one event to a fresh device and returns its decoded records; if result is given, the
// status goes there unchecked, otherwise it must be ok.
std::vector<std::string> applied(const InputEvent& event, Status* result = nullptr) {
  FakeUinput sys;
  UinputBackend backend(made(sys));
  Status s = backend.apply(event);
  if (result) *result = s;
  else EXPECT_TRUE(s.ok()) << s.error().full();
  return sys.events();
}

// Creation order on fd 7 is three values of one request, then buttons 272, 273 and 274 (the L, R
// and M codes seen below), then key codes 1 through 248 with one request each. Axes 0, 1, 8 and 6
// (the move and scroll codes) come next, then setup, create and a 120 ms pause.
TEST(InputUinputDevice, CreationMakesTheExactRequestsThenPausesAndDestroysOnDrop) {
  FakeUinput sys;
  {
    auto dev = create_uinput_device(sys);
    ASSERT_TRUE(dev.ok()) << dev.error().full();
    std::vector<std::string> want = {fmt::format("open /dev/uinput {:#x}", O_WRONLY | O_CLOEXEC),
                                     "ioctl 7 0x40045564 1", "ioctl 7 0x40045564 2", "ioctl 7 0x40045564 0",
                                     "ioctl 7 0x40045565 272", "ioctl 7 0x40045565 273", "ioctl 7 0x40045565 274"};
    for (int k = 1; k <= 248; ++k) want.push_back(fmt::format("ioctl 7 0x40045565 {}", k));
    for (int a : {0, 1, 8, 6}) want.push_back(fmt::format("ioctl 7 0x40045566 {}", a));
    want.push_back("ioctl 7 0x405c5503 setup");
    want.push_back("ioctl 7 0x5501 0");
    want.push_back("pause 120");
    EXPECT_THAT(sys.calls, ElementsAreArray(want));
    sys.calls.clear();
  }
  // Destroy then close happen only when dev leaves the block.
  EXPECT_THAT(sys.calls, ElementsAre("ioctl 7 0x5502 0", "close 7"));

  // The set-up record: bus, vendor, product, version, the zero-filled name, no force feedback.
  ASSERT_EQ(sys.setup_bytes.size(), 92u);
  // Four 16-bit ids fill the first 8 bytes, the 22-character name is copied without a terminator,
  // and every other byte stays zero.
  std::vector<unsigned char> want(92, 0);
  std::uint16_t id[4] = {3, 0x1d6b, 0x0104, 1};
  std::memcpy(want.data(), id, 8);
  std::memcpy(want.data() + 8, "Kestrown virtual input", 22);
  EXPECT_EQ(sys.setup_bytes, want);
}

// ENOENT and EACCES get fixed guidance, and any other errno is wrapped as the OS error; open is
// the only call logged because there is no fd to close.
TEST(InputUinputDevice, OpenErrorsNameTheFix) {
  const struct {
    int err;
    std::string full;
  } cases[] = {
      {ENOENT, "/dev/uinput does not exist, the uinput kernel module is not loaded. `sudo modprobe uinput` loads "
               "it, and the installer makes that permanent."},
      {EACCES, "no permission to open /dev/uinput. Kestrown installs a udev rule for this; run `kestrown-server "
               "--install` once, then log out and back in."},
      {EBUSY, "opening /dev/uinput: " + Error::os(EBUSY).full()},
  };
  for (const auto& c : cases) {
    FakeUinput sys;
    sys.open_errno = c.err;
    auto dev = create_uinput_device(sys);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().full(), c.full);
    EXPECT_EQ(sys.calls.size(), 1u);  // nothing to clean up
  }
}

// A failure at any step is followed by destroy and close as the last two calls, and there is no
// pause. FakeUinput matches request and value for value requests but request alone for setup, so
// setup's 0 is unused.
TEST(InputUinputDevice, RejectedRequestStopsCreationAndCleansUp) {
  const struct {
    unsigned long request;
    int value;
    std::string message;
  } cases[] = {
      {0x40045565, 272, "uinput rejected a capability (0x40045565, 272)"},
      {0x40045564, 0, "uinput rejected a capability (0x40045564, 0)"},
      {0x40045566, 6, "uinput rejected a capability (0x40045566, 6)"},
      {0x405c5503, 0, "uinput setup failed"},
      {0x5501, 0, "uinput could not create the device"},
  };
  for (const auto& c : cases) {
    FakeUinput sys;
    sys.reject = {c.request, c.value};
    auto dev = create_uinput_device(sys);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().full(), c.message);
    ASSERT_GE(sys.calls.size(), 2u);
    EXPECT_EQ(sys.calls[sys.calls.size() - 2], "ioctl 7 0x5502 0") << c.message;
    EXPECT_EQ(sys.calls.back(), "close 7");
    EXPECT_EQ(std::count(sys.calls.begin(), sys.calls.end(), "pause 120"), 0);
  }
}

// Wall-clock nanoseconds become microseconds by truncation, so 123456789 ns gives 123456. The
// 24-byte record is 64-bit seconds and microseconds, then 16-bit type and code and a 32-bit value.
TEST(InputUinputDevice, EventRecordIsTheKernelLayoutWithWallClockTime) {
  FakeUinput sys;
  auto dev = made(sys);
  ASSERT_TRUE(emit_input_event(dev, 2, 8, -3).ok());
  sys.clock = {-5, 999};  // before the epoch: both time fields 0
  ASSERT_TRUE(emit_input_event(dev, 1, 0x110, 1).ok());
  ASSERT_EQ(sys.records.size(), 2u);
  std::vector<unsigned char> want(24, 0);
  std::int64_t sec = 1700000000, usec = 123456;
  std::uint16_t type = 2, code = 8;
  std::int32_t value = -3;
  std::memcpy(&want[0], &sec, 8);
  std::memcpy(&want[8], &usec, 8);
  std::memcpy(&want[16], &type, 2);
  std::memcpy(&want[18], &code, 2);
  std::memcpy(&want[20], &value, 4);
  EXPECT_EQ(sys.records[0], want);
  std::vector<unsigned char> early(24, 0);
  type = 1, code = 0x110, value = 1;
  std::memcpy(&early[16], &type, 2);
  std::memcpy(&early[18], &code, 2);
  std::memcpy(&early[20], &value, 4);
  EXPECT_EQ(sys.records[1], early);
}

// EINTR is retried, other errnos fail with the OS error, a zero count fails with the same message,
// and a short write is completed by writing the rest.
TEST(InputUinputDevice, WritesRetryInterruptionsAndFailWithContext) {
  FakeUinput sys;
  auto dev = made(sys);
  sys.write_results = {-EINTR, -EINTR, 24};
  EXPECT_TRUE(emit_input_event(dev, 0, 0, 0).ok());
  EXPECT_EQ(sys.records.size(), 1u);

  sys.write_results = {-EIO};
  Status failed = emit_input_event(dev, 0, 0, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full(), "writing to /dev/uinput: " + Error::os(EIO).full());

  sys.write_results = {0};
  Status zero = emit_input_event(dev, 0, 0, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "writing to /dev/uinput");

  sys.records.clear();
  sys.write_results = {10, 14};  // a short write is completed
  EXPECT_TRUE(emit_input_event(dev, 1, 30, 1).ok());
  ASSERT_EQ(sys.records.size(), 2u);
  // The 10 and 14 bytes are one record split over two writes.
  EXPECT_EQ(sys.records[0].size() + sys.records[1].size(), 24u);
}

// Zero move axes are skipped, but SYN always ends the event; MoveAbs and text with no mappable
// character write nothing at all. Scroll y is negated on code 8 before x on code 6, and shifted
// characters are wrapped in code 42. Combo modifiers press in order and release in reverse; cmd
// shares ctrl's 29, and hyper adds nothing.
TEST(InputUinputBackend, RecordsForEachEvent) {
  const struct {
    const char* what;
    InputEvent event;
    std::vector<std::string> want;
  } cases[] = {
      {"move", InputEvent::MoveRel{5, -3}, {"REL 0 5", "REL 1 -3", "SYN"}},
      {"move x only", InputEvent::MoveRel{5, 0}, {"REL 0 5", "SYN"}},
      {"move 0,0", InputEvent::MoveRel{0, 0}, {"SYN"}},
      {"absolute", InputEvent::MoveAbs{10, 10}, {}},
      {"scroll down 3", InputEvent::Scroll{0, 3}, {"REL 8 -3", "SYN"}},
      {"scroll right 2", InputEvent::Scroll{2, 0}, {"REL 6 2", "SYN"}},
      {"scroll both", InputEvent::Scroll{-1, -2}, {"REL 8 2", "REL 6 -1", "SYN"}},
      {"scroll 0,0", InputEvent::Scroll{0, 0}, {"SYN"}},
      {"click L", InputEvent::Click{MouseButton::L}, {"KEY 272 1", "SYN", "KEY 272 0", "SYN"}},
      {"click M", InputEvent::Click{MouseButton::M}, {"KEY 274 1", "SYN", "KEY 274 0", "SYN"}},
      {"click R", InputEvent::Click{MouseButton::R}, {"KEY 273 1", "SYN", "KEY 273 0", "SYN"}},
      {"down", InputEvent::ButtonDir{MouseButton::L, ButtonDirection::Down}, {"KEY 272 1", "SYN"}},
      {"up not held", InputEvent::ButtonDir{MouseButton::R, ButtonDirection::Up}, {"KEY 273 0", "SYN"}},
      {"Hi!",
       InputEvent::Text{"Hi!"},
       {"KEY 42 1", "SYN", "KEY 35 1", "SYN", "KEY 35 0", "SYN", "KEY 42 0", "SYN",  //
        "KEY 23 1", "SYN", "KEY 23 0", "SYN",                                        //
        "KEY 42 1", "SYN", "KEY 2 1", "SYN", "KEY 2 0", "SYN", "KEY 42 0", "SYN"}},
      {"skipped characters", InputEvent::Text{"\xc3\xa9\r"}, {}},
      {"ctrl+shift+t",
       InputEvent::Combo{{"ctrl", "shift"}, "t"},
       {"KEY 29 1", "SYN", "KEY 42 1", "SYN", "KEY 20 1", "SYN", "KEY 20 0", "SYN", "KEY 42 0", "SYN", "KEY 29 0",
        "SYN"}},
      {"ctrl+cmd twice",
       InputEvent::Combo{{"ctrl", "cmd", "hyper"}, "Enter"},
       {"KEY 29 1", "SYN", "KEY 29 1", "SYN", "KEY 28 1", "SYN", "KEY 28 0", "SYN", "KEY 29 0", "SYN", "KEY 29 0",
        "SYN"}},
  };
  for (const auto& c : cases) EXPECT_THAT(applied(c.event), ElementsAreArray(c.want)) << c.what;
}

// The key is looked up before any modifier is pressed, so the failed combo leaves no record.
TEST(InputUinputBackend, UnknownComboKeyWritesNothing) {
  Status result;
  EXPECT_TRUE(applied(InputEvent::Combo{{"ctrl"}, "F13"}, &result).empty());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "no Linux key code for F13");
}

// Each record and each SYN takes one scripted result; once the queue is empty, every write
// succeeds.
TEST(InputUinputBackend, FailedWritesEndTheEventAndReleasesStillRun) {
  // ctrl+c: ctrl down, SYN, then the key press fails; ctrl is still released.
  FakeUinput sys;
  UinputBackend backend(made(sys));
  sys.write_results = {24, 24, -EIO};
  Status s = backend.apply(InputEvent::Combo{{"ctrl"}, "c"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "writing to /dev/uinput");
  EXPECT_THAT(sys.events(), ElementsAre("KEY 29 1", "SYN", "KEY 29 0", "SYN"));

  // A failed modifier release skips its report and goes on to the next one.
  sys.records.clear();
  // Eight results cover the ctrl, alt and c presses and c's release, with their SYNs. The ninth
  // fails alt's release, whose SYN is dropped, and the event still reports ok.
  sys.write_results = {24, 24, 24, 24, 24, 24, 24, 24, -EIO};
  EXPECT_TRUE(backend.apply(InputEvent::Combo{{"ctrl", "alt"}, "c"}).ok());
  EXPECT_THAT(sys.events(),
              ElementsAre("KEY 29 1", "SYN", "KEY 56 1", "SYN", "KEY 46 1", "SYN", "KEY 46 0", "SYN", "KEY 29 0", "SYN"));

  // A failing modifier press returns at once; nothing else is written.
  sys.records.clear();
  // The failing press is alt's; ctrl, already down, is not released.
  sys.write_results = {24, 24, -EIO};
  EXPECT_FALSE(backend.apply(InputEvent::Combo{{"ctrl", "alt"}, "c"}).ok());
  EXPECT_THAT(sys.events(), ElementsAre("KEY 29 1", "SYN"));

  // The next event is tried normally.
  sys.records.clear();
  EXPECT_TRUE(backend.apply(InputEvent::Click{MouseButton::L}).ok());
  EXPECT_EQ(sys.events().size(), 4u);
}

}  // namespace
}  // namespace ks
