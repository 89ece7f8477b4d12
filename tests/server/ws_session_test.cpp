// The session's opening: hello, token, approval and the PIN path.
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../input/input_log_capture.hpp"
#include "runtime/blocking_pool.hpp"
#include "ws_session_fixture.hpp"

namespace ks {
namespace {

using ws_testing::Phone;
using ws_testing::ScopedEnv;
using namespace std::chrono_literals;

// Returns the message's alternative of kind T. On another kind it records a non-fatal failure
// naming the variant index and returns a static default T, so the test goes on reading fields
// instead of dereferencing null.
template <class T>
const T& as(const ServerMsg& m) {
  // There is one per T, shared by every call. It is returned by reference, so its static lifetime
  // is what makes the reference outlive the call.
  static const T empty{};
  auto* v = std::get_if<T>(&m.value);
  EXPECT_NE(v, nullptr) << "message of another kind: " << m.value.index();
  return v ? *v : empty;
}

class WsSession : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, at debug level, so each LogCapture sees the INFO lines the
  // tests look for.
  static void SetUpTestSuite() { testing::init_test_logging("debug"); }
};

TEST_F(WsSession, AValidTokenGetsTheWelcomeAtOnce) {
  Phone p;
  const auto token = p.trusted_token("dev-1");
  // The capture starts before the session so the authentication line logged during the hello is
  // caught.
  testing::LogCapture logs;
  p.start();
  p.hello("dev-1", token);
  EXPECT_EQ(as<ServerMsg::Welcome>(p.next_msg()).server_id, "srv-1");
  p.text(R"({"t":"ping","id":4})");
  EXPECT_EQ(as<ServerMsg::Pong>(p.next_msg()).id, 4u);
  p.hang_up();
  p.wait_end();
  // A hang-up after authentication counts as a normal end: ended holds success, unlike a hang-up
  // before the hello.
  ASSERT_TRUE(p.ended && p.ended->ok());
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), " INFO kestrown_server::server: authenticated with token device=Pixel"),
            lines.end());
}

TEST_F(WsSession, AnotherProtocolIsToldSoAndTheSessionGoesOn) {
  Phone p;
  const auto token = p.trusted_token("dev-1");
  p.start();
  // The third argument asks for protocol 2. The error is sent, but the welcome still follows, so a
  // mismatch does not end the session.
  p.hello("dev-1", token, 2);
  const auto err = as<ServerMsg::Error>(p.next_msg());
  EXPECT_EQ(err.code, "proto");
  EXPECT_EQ(err.msg, "server speaks v1");
  as<ServerMsg::Welcome>(p.next_msg());
}

TEST_F(WsSession, FirstFramesThatAreNoHelloEndTheSession) {
  // Each first frame lacks a usable hello: an empty object, a ping, text that is not JSON, and a
  // hello with only its protocol. Each gets one error, a successful end, and nothing more.
  for (const char* first : {"{}", R"({"t":"ping","id":1})", "not json", R"({"t":"hello","proto":1})"}) {
    Phone p;
    p.start();
    p.text(first);
    const auto err = as<ServerMsg::Error>(p.next_msg());
    EXPECT_EQ(err.code, "expected_hello") << first;
    EXPECT_EQ(err.msg, "first message must be hello");
    p.wait_end();
    ASSERT_TRUE(p.ended.has_value()) << first;
    EXPECT_TRUE(p.ended->ok());
    EXPECT_FALSE(p.from_server.try_receive().has_value());
  }
}

TEST_F(WsSession, ABinaryFirstFrameEndsWithoutAWord) {
  Phone p;
  p.start();
  // A binary frame first gives no error message at all, and its bytes reach no input.
  p.binary({1, 2, 0, 3, 0});
  p.wait_end();
  ASSERT_TRUE(p.ended.has_value());
  EXPECT_TRUE(p.ended->ok());
  EXPECT_FALSE(p.from_server.try_receive().has_value());
  EXPECT_TRUE(p.injected().empty());
}

TEST_F(WsSession, APhoneGoneBeforeItsHelloEndsWithThatError) {
  Phone p;
  p.start();
  p.hang_up();
  p.wait_end();
  ASSERT_TRUE(p.ended.has_value());
  ASSERT_FALSE(p.ended->ok());
  EXPECT_EQ(p.ended->error().full(), "closed before hello");
}

// PATH holds the fakes and sh, which the dialog is looked for with: no real dialog program.
struct Dialog {
  // PATH is replaced by this folder alone, so only the linked sh and the scripts written here can
  // be found.
  ws_testing::Scratch bin;
  ScopedEnv path;
  // A set DISPLAY makes a graphical session seem present; NoGraphicalSessionOpensNoPage overrides
  // it.
  ScopedEnv display{"DISPLAY", ":97"};
  explicit Dialog(const std::string& zenity_script) : path("PATH", bin.path().string()) {
    test_support::link_system_program(bin.path(), "sh");
    if (!zenity_script.empty()) bin.program("zenity", zenity_script);
    // The fake opener appends its arguments to "opened" beside itself, which opened() then reads.
    bin.program("xdg-open", "echo \"$@\" >> \"$(dirname \"$0\")/opened\"");
  }
  // The page opener runs on a thread nobody waits for, and reads PATH: it ends before PATH is put back.
  ~Dialog() {
    // Waits up to 10 s, polling every 10 ms, for blocking-pool threads to finish. Only then are
    // the members destroyed, in reverse order: DISPLAY and PATH are restored, and the folder is
    // removed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (blocking_threads_running() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What the opener was given, once it has run: nobody waits for it.
  std::string opened_soon() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s. At the deadline it returns whatever is there, possibly
    // empty.
    while (opened().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return opened();
  }
  std::string opened() const {
    // When the file does not exist yet, nothing is inserted and the result is empty.
    std::ifstream in(bin.path() / "opened");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(WsSession, ApprovalAtTheComputerPairsThePhoneAndStoresIt) {
  // A dialog exiting 0 is taken as approval at the computer.
  Dialog dialog("exit 0");
  Phone p;
  p.start();
  p.hello("dev-new", "some-token-of-nobody");
  EXPECT_EQ(as<ServerMsg::ApprovalPending>(p.next_msg()).server_name, "Desk");
  const auto token = as<ServerMsg::PairOk>(p.next_msg()).token;
  as<ServerMsg::Welcome>(p.next_msg());
  // The lock is held while reading the config, which the session writes when it stores the
  // pairing.
  std::lock_guard lock(p.state->config_mutex);
  EXPECT_TRUE(verify_device_token(p.state->config, "dev-new", token));
  EXPECT_TRUE(std::filesystem::exists(p.state->config.path));
  EXPECT_TRUE(dialog.opened().empty());
}

TEST_F(WsSession, ADenialLeavesThePinAndTheSessionServesOnlyPings) {
  // A dialog exiting 1 is a denial. It costs no attempt: 5 are left.
  Dialog dialog("exit 1");
  Phone p;
  p.start();
  p.hello("dev-new");
  as<ServerMsg::ApprovalPending>(p.next_msg());
  const auto fail = as<ServerMsg::PairFail>(p.next_msg());
  EXPECT_EQ(fail.reason, "denied");
  EXPECT_EQ(fail.attempts_left, 5);
  EXPECT_EQ(as<ServerMsg::PairRequired>(p.next_msg()).server_id, "srv-1");
  p.binary({1, 5, 0, 5, 0});  // dropped before authentication
  p.text(R"({"t":"ping","id":9})");
  EXPECT_EQ(as<ServerMsg::Pong>(p.next_msg()).id, 9u);
  EXPECT_TRUE(dialog.opened().empty());
  p.hang_up();
  p.wait_end();
  EXPECT_TRUE(p.injected().empty());
}

TEST_F(WsSession, NoDialogOpensThePairingPageAndAsksForThePin) {
  // An empty script writes no zenity, so no dialog can be shown.
  Dialog dialog("");  // neither zenity nor kdialog
  Phone p;
  testing::LogCapture logs;
  p.start();
  p.hello("dev-new");
  as<ServerMsg::ApprovalPending>(p.next_msg());
  EXPECT_EQ(as<ServerMsg::PairRequired>(p.next_msg()).server_id, "srv-1");
  EXPECT_EQ(dialog.opened_soon(), "http://127.0.0.1:1979/\n");
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " INFO kestrown_server::server: no answer at the computer; PIN it is device=Pixel"),
            lines.end());
}

// A new phone is asked for its PIN, and the opening of the page (or not) is only logged.
void pin_asked_and_logged(const std::string& line) {
  Phone p;
  testing::LogCapture logs;
  p.start();
  p.hello("dev-new");
  as<ServerMsg::ApprovalPending>(p.next_msg());
  as<ServerMsg::PairRequired>(p.next_msg());
  // Waits up to 10 s for the line, because the page opener runs on a thread nobody waits for.
  EXPECT_TRUE(logs.saw(line, std::chrono::seconds(10)));
}

TEST_F(WsSession, AFailingOpenerIsOnlyLogged) {
  Dialog dialog("exit 5");  // the dialog cannot be shown
  // This overwrites the Dialog's recording opener, so the failing exit status 3 is what gets
  // logged.
  dialog.bin.program("xdg-open", "exit 3");
  pin_asked_and_logged(
      " INFO kestrown_server::server: could not open the pairing page (opening the browser failed with exit status: 3); "
      "the PIN is above");
}

// With no graphical session the only browser would be a text one on our terminal: none is run.
TEST_F(WsSession, NoGraphicalSessionOpensNoPage) {
  // Covers both an unset DISPLAY (nullptr) and an empty one.
  for (const char* display : {static_cast<const char*>(nullptr), ""}) {
    Dialog dialog("");
    // Declared after dialog, so it is destroyed first and DISPLAY returns to ":97" before the
    // Dialog restores the outer value.
    std::optional<ScopedEnv> no_display;
    no_display.emplace("DISPLAY", display);
    pin_asked_and_logged(
        " INFO kestrown_server::server: no graphical session to show the pairing page in; the PIN is above");
    EXPECT_EQ(dialog.opened(), "");
  }
}

TEST_F(WsSession, AnApprovalThatCannotBeSavedSaysPersistAndNoPinIsAsked) {
  Dialog dialog("exit 0");
  Phone p;
  {
    std::lock_guard lock(p.state->config_mutex);
    // A path under /proc cannot be created, so saving the approved pairing fails. The path is
    // changed before start so the session uses it.
    p.state->config.path = "/proc/no-such-dir/config.json";
  }
  p.start();
  p.hello("dev-new");
  as<ServerMsg::ApprovalPending>(p.next_msg());
  const auto err = as<ServerMsg::Error>(p.next_msg());
  EXPECT_EQ(err.code, "persist");
  EXPECT_EQ(err.msg, "could not save pairing");
  // Nothing follows within 200 ms: no PIN is asked after the persist error.
  EXPECT_FALSE(p.next(200ms).has_value());
}

}  // namespace
}  // namespace ks
