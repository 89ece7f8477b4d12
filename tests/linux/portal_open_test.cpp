/*
 * Checks open_portal_session against a fake RemoteDesktop portal started with settings that shape
 * its answers. Each test gets its own scratch directory and config home; most start their own fake
 * bus, whose recorded calls show which of the three opening requests (CreateSession,
 * SelectDevices, Start) were made. The tests cover the request path and counter, how the grant
 * token is stored and offered again, the error text for each kind of answer, a missing bus or
 * portal, and a dialog that is never answered. Because the request counter is shared by the whole
 * process, tests read the first token number from the calls rather than assume it.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../input/input_log_capture.hpp"
#include "linux/portal.hpp"
#include "linux/portal_request.hpp"
#include "portal_fake_bus.hpp"

namespace ks {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;

const std::string kSession = "/org/freedesktop/portal/desktop/session/test/kestrown";

// Registered at static initialisation, so debug logging is set up before any test runs and the
// debug log lines can be captured.
class PortalEnv : public ::testing::Environment {
 public:
  void SetUp() override { ks::testing::init_test_logging("debug"); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PortalEnv);

class PortalOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh config home per test, so the token file is absent unless the test writes one.
    config_ = dir_.path() / "config";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }

  fs::path token_file() const { return config_ / "Kestrown" / "portal-token"; }
  void write_token_file(const std::string& text) const {
    fs::create_directories(token_file().parent_path());
    // Written in binary so that test bytes such as non-text ones reach the file unchanged.
    std::ofstream(token_file(), std::ios::binary) << text;
  }
  std::string token_file_text() const {
    std::ifstream in(token_file(), std::ios::binary);
    // A missing file gives an empty string, since the stream fails and yields nothing.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::ScratchDir dir_;
  fs::path config_;
};

// The number in the "handle_token" of a recorded request.
unsigned long long token_number(const std::string& call) {
  // Parses the digits right after the mark and stops at the following space: "CreateSession
  // handle_token=s:kestrown5 session_handle_token=s:kestrown" gives 5.
  const std::string mark = "handle_token=s:kestrown";
  auto at = call.find(mark);
  EXPECT_NE(at, std::string::npos) << call;
  // Returns 0 after a failed expectation, so callers can still build an expected list.
  return at == std::string::npos ? 0 : std::stoull(call.substr(at + mark.size()));
}

// The three opening requests from token number first: opening_calls(3, "grant-1") uses kestrown3,
// 4 and 5, and puts restore_token=s:grant-1 before types only in SelectDevices; an empty restore
// leaves it out.
std::vector<std::string> opening_calls(unsigned long long first, const std::string& restore = "") {
  return {
      fmt::format("CreateSession handle_token=s:kestrown{} session_handle_token=s:kestrown", first),
      fmt::format("SelectDevices {} handle_token=s:kestrown{} persist_mode=u:2 {}types=u:3", kSession, first + 1,
                  restore.empty() ? "" : "restore_token=s:" + restore + " "),
      fmt::format("Start {} '' handle_token=s:kestrown{}", kSession, first + 2),
  };
}

// The leading colon of the unique name is dropped and each dot becomes an underscore: ":1.7.3"
// gives 1_7_3.
TEST(PortalRequestPath, IsMadeOfTheUniqueNameAndTheToken) {
  EXPECT_EQ(request_object_path(":1.42", "kestrown0"), "/org/freedesktop/portal/desktop/request/1_42/kestrown0");
  EXPECT_EQ(request_object_path(":1.7.3", "kestrown12"), "/org/freedesktop/portal/desktop/request/1_7_3/kestrown12");
}

TEST_F(PortalOpen, AGrantIsRememberedAndOfferedTheNextTime) {
  testing::FakePortalBus bus(dir_.path());
  bus.start_portal({"grant=grant"});

  testing::LogCapture capture;
  auto first = open_portal_session();
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_THAT(capture.lines(),
              ElementsAre(" INFO kestrown_server::linux::portal: asking the desktop for input permission (a dialog "
                          "may be on screen)",
                          " INFO kestrown_server::linux::portal: input granted through the desktop portal"));
  EXPECT_EQ((*first)->session_handle(), kSession);
  auto calls = bus.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The starting number depends on earlier tests in the process, so it is read from the first
  // recorded request.
  const auto n = token_number(calls[0]);
  EXPECT_THAT(calls, ElementsAreArray(opening_calls(n)));

  // The token the portal returned is stored as is, with the file readable and writable only by its
  // owner.
  EXPECT_EQ(token_file_text(), "grant-1");
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next opening offers the stored grant and keeps the fresh one; the counter goes on.
  bus.forget_calls();
  auto second = open_portal_session();
  ASSERT_TRUE(second.ok()) << second.error().full();
  // The first opening used n, n+1 and n+2, so the second starts at n+3 and sends the stored
  // grant-1.
  EXPECT_THAT(bus.calls(), ElementsAreArray(opening_calls(n + 3, "grant-1")));
  EXPECT_EQ(token_file_text(), "grant-2");
}

// An existing file with wider permissions is rewritten and ends up 0600, not left as it was.
TEST_F(PortalOpen, AnOlderTokenFileBecomesOwnerOnly) {
  write_token_file("old");
  ::chmod(token_file().c_str(), 0644);
  testing::FakePortalBus bus(dir_.path());
  bus.start_portal({"grant=new"});
  ASSERT_TRUE(open_portal_session().ok());
  EXPECT_EQ(token_file_text(), "new-1");
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PortalOpen, TheStoredTokenIsTrimmedAndBlankOrUnreadableFilesSendNone) {
  testing::FakePortalBus bus(dir_.path());
  // The portal refuses at SelectDevices, so each case makes exactly two requests and the second
  // shows the restore token sent.
  bus.start_portal({"select=1"});  // only the choice of devices matters here
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: a folder stands at the path
    std::string sent;
  };
  const Case cases[] = {
      {"trimmed at both ends", std::string(" \t tok-42\n"), "tok-42"},
      {"white space inside is kept", std::string("a b\n"), "a b"},
      {"white space only", std::string(" \n\t "), ""},
      {"empty", std::string(), ""},
      {"not text", std::string("\xff\xfe"), ""},
      {"a folder", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config_);
    if (c.file) write_token_file(*c.file);
    else fs::create_directories(token_file());
    bus.forget_calls();
    auto opened = open_portal_session();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().full(), "permission was refused at the dialog");
    auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Only the SelectDevices line carries the restore token, so only it is compared.
    EXPECT_EQ(calls[1], opening_calls(token_number(calls[0]), c.sent)[1]);
  }
}

TEST_F(PortalOpen, ATokenThatCannotBeStoredIsOnlyLoggedAtDebug) {
  std::ofstream(dir_.path() / "plain-file") << "x";
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "plain-file").c_str(), 1);
  testing::FakePortalBus bus(dir_.path());
  bus.start_portal({"grant=g"});
  testing::LogCapture capture;
  auto opened = open_portal_session();
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  // The failed store is logged at debug between the two info lines and does not fail the opening.
  EXPECT_THAT(capture.lines(),
              ElementsAre(" INFO kestrown_server::linux::portal: asking the desktop for input permission (a dialog "
                          "may be on screen)",
                          "DEBUG kestrown_server::linux::portal: could not remember the portal grant: Not a directory "
                          "(os error 20)",
                          " INFO kestrown_server::linux::portal: input granted through the desktop portal"));
}

TEST_F(PortalOpen, AnswersAndTheirOutcomes) {
  const std::string refused = "permission was refused at the dialog";
  struct Case {
    std::vector<std::string> settings;
    std::string error;  // empty: the opening succeeds
    std::size_t calls;  // how many of the three requests were made
  };
  // Each row gives the fake's settings, the expected error (empty for success) and how many
  // requests were made before it stopped: a failure at create leaves 1, at select 2, at start 3,
  // and a missing interface 0.
  const Case cases[] = {
      {{}, "", 3},
      {{"handle=text"}, "", 3},
      {{"create=early", "select=early", "start=early"}, "", 3},  // Response before the method's reply
      {{"create=1"}, refused, 1},
      {{"select=1"}, refused, 2},
      {{"start=1"}, refused, 3},
      {{"create=2"}, "the portal cancelled the request (code 2)", 1},
      {{"start=2"}, "the portal cancelled the request (code 2)", 3},
      {{"select=17"}, "the portal cancelled the request (code 17)", 2},
      {{"handle=none"}, "the portal returned no session", 1},
      {{"handle=number"},
       "unreadable session handle: [System.Error.ENXIO] Failed to enter a variant (No such device or address)",
       1},
      {{"handle=bad"},
       "[org.freedesktop.DBus.Error.InvalidArgs] Failed to serialize an ObjectPath value (Invalid argument)",
       1},
      {{"select=garbled"},
       "[System.Error.ENXIO] Failed to deserialize a uint32_t value (No such device or address)", 2},
      {{"create=hangup"}, "the portal hung up mid-request (opening a session)", 1},
      {{"interface=none"},
       "[org.freedesktop.DBus.Error.UnknownMethod] No such interface \u201corg.freedesktop.portal.RemoteDesktop\u201d "
       "on object at path /org/freedesktop/portal/desktop",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.settings));
    testing::FakePortalBus bus(dir_.path());
    bus.start_portal(c.settings);
    auto opened = open_portal_session();
    if (c.error.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.error().full();
      if (opened.ok()) EXPECT_EQ((*opened)->session_handle(), kSession);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().full(), c.error);
    }
    auto calls = bus.calls();
    EXPECT_EQ(calls.size(), c.calls) << ::testing::PrintToString(calls);
    if (!calls.empty()) {
      // The calls made must be the first ones of a normal opening, so the expected list is cut to
      // their count.
      std::vector<std::string> made = opening_calls(token_number(calls[0]));
      made.resize(std::min(made.size(), calls.size()));
      EXPECT_THAT(calls, ElementsAreArray(made));
    }
    bus.forget_calls();
  }
}

TEST_F(PortalOpen, NoBusOrNoPortalOnIt) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(), 1);
  auto no_bus = open_portal_session();
  ASSERT_FALSE(no_bus.ok());
  EXPECT_EQ(no_bus.error().full(),
            "no session D-Bus, is this a desktop session?: [org.freedesktop.DBus.Error.FileNotFound] Failed to "
            "open bus (No such file or directory)");

  // Constructing the fake bus points the address at its private bus again, but no portal is
  // started on it.
  testing::FakePortalBus bus(dir_.path());  // with nothing on it
  auto no_portal = open_portal_session();
  ASSERT_FALSE(no_portal.ok());
  EXPECT_EQ(no_portal.error().full(),
            "[org.freedesktop.DBus.Error.ServiceUnknown] The name org.freedesktop.portal.Desktop was not provided by "
            "any .service files");
}

// The threads of this process named "portal-wait".
int portal_wait_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "portal-wait";
  }
  return count;
}

TEST_F(PortalOpen, AnUnansweredDialogRunsOutOfTimeAndItsWaitEnds) {
  testing::FakePortalBus bus(dir_.path());
  bus.start_portal({"start=silent"});
  std::atomic<bool> done{false};
  std::atomic<int> most_waiting{0};
  // Samples every 20 ms and keeps the highest count seen during the opening.
  std::thread watcher([&] {
    while (!done) {
      most_waiting = std::max(most_waiting.load(), portal_wait_threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The portal never answers Start, so the one-second allowance runs out.
  auto opened = open_portal_session(PortalWaits{.allow = std::chrono::seconds(1)});
  done = true;
  watcher.join();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full(),
            "the desktop never answered (the Allow dialog, waited 1s). Its RemoteDesktop portal is missing or not "
            "responding, xdg-desktop-portal-gnome and xdg-desktop-portal-kde are the usual providers");
  // Only one wait thread existed at any sampled moment.
  EXPECT_EQ(most_waiting, 1);
  // The thread that was given up on stops by itself.
  for (int i = 0; i < 100 && portal_wait_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(portal_wait_threads(), 0);
}

}  // namespace
}  // namespace ks
