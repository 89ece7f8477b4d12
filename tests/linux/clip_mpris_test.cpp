/*
 * Drives media commands at fake MPRIS players and checks where each command went, what the console
 * log said and which media keys were pressed when no player took it. The players are Python
 * scripts started on a private session bus, and each writes the calls it receives to one shared
 * file. console_of swaps the process's standard output for a temporary file around a body, so log
 * lines can be matched. Each test gets a fresh bus in SetUp, and TearDown kills and reaps its
 * players before the bus goes. time_of shows that a player that never answers costs far less than
 * the D-Bus default wait.
 */
#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "actions/media_jobs.hpp"
#include "clip_fake_uinput.hpp"
#include "linux/media.hpp"
#include "linux/process.hpp"
#include "../support/child_line.hpp"
#include "../support/private_bus.hpp"
#include "logging/log.hpp"

namespace ks {
namespace {

using ks::testing::FakeUinput;

using test_support::read_child_line;

// Reads the whole file into a string; a file that cannot be opened gives an empty string, not an
// error.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The console log of whatever `body` logs, once the console's writer has written it.
template <class F>
std::string console_of(F body) {
  // Flushing before the swap keeps log text written earlier out of the captured file.
  log::flush_console();
  char tmpl[] = "/tmp/kestrown-console-XXXXXX";
  // saved keeps the real standard output so dup2 can put it back once body has run.
  int fd = ::mkstemp(tmpl);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  // An ASSERT inside body returns only from the lambda, so the swap below is still undone.
  body();
  // The second flush makes the console writer put out everything body logged while descriptor 1
  // still points at the file.
  log::flush_console();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  // The file is read by name after both descriptors are closed, then deleted.
  std::string out = file_text(tmpl);
  std::filesystem::remove(tmpl);
  return out;
}

// A private session bus for the players of one test.
class ClipMpris : public ::testing::Test {
 protected:
  // Runs once for the suite and makes a temporary directory the new HOME. That directory is passed
  // to each PrivateBus and holds the calls file. The environment is set before log::init so the
  // logger starts with it. NO_COLOR keeps colour codes out of the log text the tests match.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kestrown-mpris-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("NO_COLOR", "1", 1);
    log::init();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    // emplace replaces any earlier bus, so each test, and each round of the loop in the first
    // test, starts on a new one.
    bus_.emplace(dir_);
    // Removing the calls file makes calls() show only this test's commands.
    std::filesystem::remove(calls_path());
  }
  void TearDown() override {
    // Each player is killed and then waited on so none is left as a zombie; the vector itself is
    // not cleared here.
    for (auto& p : players_) {
      p.kill();
      (void)p.wait();
    }
    // The bus is dropped only after its players are gone.
    bus_.reset();
  }

  // `hang`: "status", "methods" or "all" for a player that never answers those calls.
  void start_player(const std::string& name, const std::string& status, const std::string& hang = "") {
    // KESTROWN_SOURCE must name the source tree. The script gets its player name, the status to
    // report, the calls file and which calls to leave unanswered.
    std::string script = std::string(std::getenv("KESTROWN_SOURCE")) + "/tests/linux/clip_mpris_player.py";
    auto p = proc::spawn({"/usr/bin/python3", script, name, status, calls_path(), hang},
                         {proc::Stdio::Null, proc::Stdio::Pipe, proc::Stdio::Inherit});
    ASSERT_TRUE(p.ok());
    // The player writes "ready" on its piped stdout, and waiting for that line keeps a command
    // from being sent before the player says it is up.
    ASSERT_EQ(read_child_line(p->stdout_fd()), "ready") << name;
    players_.push_back(std::move(*p));
  }

  static std::string calls_path() { return (dir_ / "calls").string(); }
  static std::string calls() { return file_text(calls_path()); }

  // The MPRIS names in the order the bus lists them.
  static std::vector<std::string> listed_players() {
    // Asks the bus daemon for ListNames on a fresh connection and keeps only MPRIS names, in the
    // daemon's order, which the tie test relies on.
    auto conn = sdbus::createSessionBusConnection();
    auto daemon = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    daemon->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    std::erase_if(names, [](const std::string& n) { return !n.starts_with("org.mpris.MediaPlayer2."); });
    return names;
  }

  static inline std::filesystem::path dir_;
  std::optional<test_support::PrivateBus> bus_;
  std::vector<proc::Child> players_;
};

TEST_F(ClipMpris, TheCommandGoesToThePlayingPlayerWhateverTheOrder) {
  // The same check runs with the playing player started first and then second, so start order
  // cannot decide the outcome.
  for (auto order : {std::pair{"one", "two"}, std::pair{"two", "one"}}) {
    // TearDown and SetUp are called by hand to begin each round on a new bus with a new calls
    // file. Clearing players_ keeps the next TearDown from killing and waiting on children that
    // were already reaped.
    TearDown();
    players_.clear();
    SetUp();
    // Player "one" always reports Paused and "two" Playing, whichever starts first.
    start_player(order.first, order.first == std::string("one") ? "Paused" : "Playing");
    start_player(order.second, order.second == std::string("one") ? "Paused" : "Playing");
    FakeUinput keys;
    std::string log = console_of([&] { ASSERT_TRUE(send_media_command("next", keys).ok()); });
    // Only the playing player receives Next, and no key is pressed because a player took the
    // command.
    EXPECT_EQ(calls(), "two Next\n");
    EXPECT_NE(log.find("INFO kestrown_server::linux::media: media: Next sent to org.mpris.MediaPlayer2.two"),
              std::string::npos)
        << log;
    EXPECT_TRUE(keys.records.empty());
  }
}

// play, playpause and play_pause all become PlayPause, the two next forms become Next and the
// three previous forms become Previous, which gives the eight lines in order.
TEST_F(ClipMpris, ActsAndTheirMethods) {
  start_player("solo", "Playing");
  for (auto act : {"play", "playpause", "play_pause", "next", "next_track", "prev", "previous", "prev_track"})
    ASSERT_TRUE(send_media_command(act).ok()) << act;
  EXPECT_EQ(calls(),
            "solo PlayPause\nsolo PlayPause\nsolo PlayPause\nsolo Next\nsolo Next\nsolo Previous\nsolo Previous\n"
            "solo Previous\n");
  // A macro's media step reaches the players the same way.
  ASSERT_TRUE(macro_media_job("next", std::nullopt).ok());
  EXPECT_TRUE(calls().ends_with("solo Previous\nsolo Next\n"));
}

// A paused player ranks 2, while a player with an unknown status or a name nobody owns ranks 1.
// When two paused players tie, the command goes to the one the bus lists last.
TEST_F(ClipMpris, RanksAndTiesGoToTheLastListed) {
  start_player("a", "Paused");
  start_player("b", "Paused");
  start_player("c", "none");
  auto conn = sdbus::createSessionBusConnection();
  EXPECT_EQ(mpris_playback_status(*conn, "org.mpris.MediaPlayer2.a"), 2);
  EXPECT_EQ(mpris_playback_status(*conn, "org.mpris.MediaPlayer2.c"), 1);
  EXPECT_EQ(mpris_playback_status(*conn, "org.mpris.MediaPlayer2.nobody"), 1);

  // The expected winner comes from the daemon's listing: if it lists b, c, a, the loop ends on a
  // and a gets Previous.
  auto listed = listed_players();
  ASSERT_EQ(listed.size(), 3u);
  std::string last_paused;
  for (const auto& n : listed)
    if (n != "org.mpris.MediaPlayer2.c") last_paused = n.substr(std::string("org.mpris.MediaPlayer2.").size());
  ASSERT_TRUE(send_media_command("prev").ok());
  EXPECT_EQ(calls(), last_paused + " Previous\n");
}

// A hung player costs at most the 2 s limit of each call made to it; the D-Bus default would be 25 s.
constexpr auto kWellInsideTheDefault = std::chrono::seconds(12);

// Measures wall-clock time on the steady clock, so changes to the system clock cannot skew it.
template <class F>
std::chrono::steady_clock::duration time_of(F body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::steady_clock::now() - start;
}

// stuck claims to be playing but answers nothing. After its 2 s limit the command must pass over
// it to the paused player fine, with no key pressed.
TEST_F(ClipMpris, APlayerThatNeverAnswersIsSkipped) {
  start_player("stuck", "Playing", "all");
  start_player("fine", "Paused");
  FakeUinput keys;
  std::string log;
  // console_of runs inside time_of, so the measured time covers the whole command, flushes
  // included.
  auto took = time_of([&] { log = console_of([&] { ASSERT_TRUE(send_media_command("next", keys).ok()); }); });
  EXPECT_LT(took, kWellInsideTheDefault);
  EXPECT_EQ(calls(), "fine Next\n");
  EXPECT_NE(log.find("INFO kestrown_server::linux::media: media: org.mpris.MediaPlayer2.stuck did not answer within "
                     "2 s, skipped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("media: Next sent to org.mpris.MediaPlayer2.fine"), std::string::npos) << log;
  EXPECT_TRUE(keys.records.empty());
}

// stuck never answers status queries and frozen answers nothing, so neither player can be ranked
// or commanded. No call is recorded and the prev key, 165, is pressed.
TEST_F(ClipMpris, WhenEveryPlayerHangsTheMediaKeyIsPressed) {
  start_player("stuck", "Playing", "status");
  start_player("frozen", "Paused", "all");
  FakeUinput keys;
  std::string log;
  auto took = time_of([&] { log = console_of([&] { ASSERT_TRUE(send_media_command("prev", keys).ok()); }); });
  EXPECT_LT(took, kWellInsideTheDefault);
  EXPECT_NE(log.find("no MPRIS player took \"prev\" (no media player is running that this computer can talk to); "
                     "pressing the media key"),
            std::string::npos)
      << log;
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(keys.presses(), std::vector<std::uint16_t>{165});
}

// mute answers status queries but never replies to methods. It still records Next, but the command
// counts as not taken, so no sent line is logged and the next key, 163, is pressed.
TEST_F(ClipMpris, ACommandThatIsNeverAnsweredFallsBackToTheKey) {
  start_player("mute", "Playing", "methods");
  FakeUinput keys;
  std::string log;
  auto took = time_of([&] { log = console_of([&] { ASSERT_TRUE(send_media_command("next", keys).ok()); }); });
  EXPECT_LT(took, kWellInsideTheDefault);
  EXPECT_EQ(calls(), "mute Next\n");
  EXPECT_NE(log.find("no MPRIS player took \"next\" ("), std::string::npos) << log;
  EXPECT_EQ(log.find("media: Next sent to"), std::string::npos) << log;
  EXPECT_EQ(keys.presses(), std::vector<std::uint16_t>{163});
}

// With no player on the bus each act falls back to its key: next presses 163, and on a fresh fake
// play_pause presses 164 and prev 165.
TEST_F(ClipMpris, WithoutAPlayerTheMediaKeyIsPressed) {
  FakeUinput keys;
  std::string log = console_of([&] { ASSERT_TRUE(send_media_command("next", keys).ok()); });
  EXPECT_NE(log.find("INFO kestrown_server::actions: no MPRIS player took \"next\" (no media player is running "
                     "that this computer can talk to); pressing the media key"),
            std::string::npos)
      << log;
  EXPECT_EQ(keys.presses(), std::vector<std::uint16_t>{163});

  FakeUinput more;
  ASSERT_TRUE(send_media_command("play_pause", more).ok());
  ASSERT_TRUE(send_media_command("prev", more).ok());
  EXPECT_EQ(more.presses(), (std::vector<std::uint16_t>{164, 165}));
}

// Without a player, "play" logs the fallback line first and only then fails. An unknown act with a
// player running reaches neither the player nor the keys, and the log shows the act's embedded
// quote escaped.
TEST_F(ClipMpris, ActsWithoutAKeyFailAfterTheLogLine) {
  FakeUinput keys;
  Status s;
  std::string log = console_of([&] { s = send_media_command("play", keys); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "unknown media action: play");
  EXPECT_NE(log.find("no MPRIS player took \"play\" (no media player is running that this computer can talk "
                     "to); pressing the media key"),
            std::string::npos);

  start_player("solo", "Playing");
  log = console_of([&] { s = send_media_command("rewind\"", keys); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "unknown media action: rewind\"");
  EXPECT_NE(log.find("no MPRIS player took \"rewind\\\"\" (unknown media action \"rewind\\\"\")"), std::string::npos)
      << log;
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(keys.records.empty());
}

TEST_F(ClipMpris, WhenTheKeyFailsTooBothErrorsAreTold) {
  // The real uinput: absent on this machine.
  auto s = send_media_command("next");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(),
            "no media player is running that this computer can talk to; and the media key did not work either "
            "(/dev/uinput does not exist, the uinput kernel module is not loaded. `sudo modprobe uinput` loads "
            "it, and the installer makes that permanent.)");
}

// The session bus address names a socket that was never created, so connecting fails and the
// command falls back to the next key.
TEST_F(ClipMpris, WithoutASessionBus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  FakeUinput keys;
  std::string log = console_of([&] { ASSERT_TRUE(send_media_command("next", keys).ok()); });
  EXPECT_NE(log.find("no MPRIS player took \"next\" (no session bus to reach a media player on: "), std::string::npos)
      << log;
  EXPECT_EQ(keys.presses(), std::vector<std::uint16_t>{163});
}

}  // namespace
}  // namespace ks
