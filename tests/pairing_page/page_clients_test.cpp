/*
 * Tests the two clients of the running pairing page: the browser opener and the unpair request.
 * The Opener fixture puts a temporary folder alone on PATH and writes a shell-script xdg-open
 * there that appends each argument to a calls file and then runs a chosen tail, so both the URL
 * and the exit status are under the test's control. FakePage accepts a single connection on
 * loopback and reads one whole request into request. It then either sends a fixed answer or keeps
 * silent until the client gives up.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "page_support.hpp"
#include "pairing_page/opener.hpp"
#include "pairing_page/unpair_client.hpp"

namespace ks::pairing_page {
namespace {

namespace fs = std::filesystem;

// A bin folder alone on PATH with a fake xdg-open that records its arguments.
class Opener : public ::testing::Test {
 protected:
  // A missing PATH is saved as empty, so TearDown sets it to "" rather than leaving it unset.
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The tail runs after the arguments are recorded, so it decides only the exit status or signal.
  void fake_opener(const std::string& tail) {
    auto p = dir_ / "xdg-open";
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << calls().string() << "'\n"
                     << tail << "\n";
    // owner_all includes execute, which the shell needs in order to run the script through PATH.
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path calls() const { return dir_ / "calls"; }
  std::string recorded() const {
    std::ifstream in(calls());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Made when the fixture is built, before SetUp puts it on PATH.
  fs::path dir_ = ks::testing::make_temp_dir("page-opener");
  std::string old_path_;
};

// The URL port comes from the argument: 1978 gives 1979 and 65535 gives 65534. The calls file
// keeps growing, so the second check sees both lines.
TEST_F(Opener, RunsXdgOpenWithThePageUrl) {
  fake_opener("exit 0");
  ASSERT_TRUE(open_pairing_page(1978).ok());
  EXPECT_EQ(recorded(), "http://127.0.0.1:1979/\n");
  ASSERT_TRUE(open_pairing_page(65535).ok());
  EXPECT_EQ(recorded(), "http://127.0.0.1:1979/\nhttp://127.0.0.1:65534/\n");
}

TEST_F(Opener, FailuresNameTheStatus) {
  fake_opener("exit 4");
  auto st = open_pairing_page(1978);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "opening the browser failed with exit status: 4");

  // The script kills its own shell with SIGKILL, so the opener ends by signal rather than by exit
  // status.
  fake_opener("kill -9 $$");
  st = open_pairing_page(1978);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "opening the browser failed with signal: 9 (SIGKILL)");
}

// No script is written, so the lookup on PATH fails with ENOENT.
TEST_F(Opener, MissingOpener) {
  auto st = open_pairing_page(1978);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "opening the browser");
  EXPECT_EQ(st.error().full(), "opening the browser: No such file or directory (os error 2)");
}

// A one-connection server on 127.0.0.1 that records what it reads and answers as told.
class FakePage {
 public:
  // The page port is bound first, trying ws + 1 for ws = 20000, 20007, … until bind succeeds.
  // ws_port stays 0 if none does.
  explicit FakePage(std::string answer, bool answer_at_all = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A WebSocket port whose successor is free: bind the page port, the client adds one.
    for (std::uint16_t ws = 20000; ws < 60000; ws += 7) {
      a.sin_port = htons(static_cast<std::uint16_t>(ws + 1));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ws_port = ws;
        break;
      }
    }
    ::listen(fd_, 4);
    thread_ = std::thread([this, answer = std::move(answer), answer_at_all] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // The request is complete once its body (after the blank line) has the length announced.
      while (got.find("\r\n\r\n") == std::string::npos || got.size() < expected_length(got)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request = got;
      if (answer_at_all) {
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else {
        // Holds the connection open without a word, past the client's read time-out.
        char b;
        (void)!::recv(c, &b, 1, 0);
      }
      ::close(c);
    });
  }
  // shutdown makes a still-blocked accept return an error, which the thread's c < 0 check handles,
  // so join cannot hang when no client came.
  ~FakePage() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Example: a head ending at byte 170 with "Content-Length: 18" gives 188. stoul stops at the
  // "\r" after the digits. With no length header, the request ends with its head.
  static size_t expected_length(const std::string& got) {
    auto at = got.find("Content-Length: ");
    size_t head = got.find("\r\n\r\n") + 4;
    return at == std::string::npos ? head : head + std::stoul(got.substr(at + 16));
  }

  std::uint16_t ws_port = 0;
  // Written by the server thread before it answers.
  std::string request;

 private:
  int fd_;
  std::thread thread_;
};

// 18 is the length of "id=Lab%27s%20Phone". UTF-8 "é" becomes %C3%A9, so "id=Caf%C3%A9" is 12. The
// Host names ws_port + 1.
TEST(UnpairClient, SendsTheExactRequest) {
  EXPECT_EQ(unpair_request(1979, "Lab's Phone"),
            "POST /forget HTTP/1.1\r\nHost: 127.0.0.1:1979\r\nx-kestrown-local: 1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
            "id=Lab%27s%20Phone");
  FakePage page("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto reply = request_unpair(page.ws_port, "Caf\xC3\xA9");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, UnpairReply::Removed);
  EXPECT_TRUE(page.request.starts_with("POST /forget HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.ws_port + 1) +
                                       "\r\n"))
      << page.request;
  EXPECT_TRUE(page.request.ends_with("Content-Length: 12\r\nConnection: close\r\n\r\nid=Caf%C3%A9")) << page.request;
}

// Only a 404 says the phone is not paired; every other answer, and any head cut short, leaves it
// unknown, so it is an error.
TEST(UnpairClient, OnlyA404IsNotRemoved) {
  // Status 2000 and HTTP/1.0 are refused. The closed-links header is matched case-insensitively,
  // with or without a space: 0 means removed, more means disconnected. Bytes after the head are
  // never looked at.
  struct Case {
    std::string answer;
    std::string outcome;  // "removed", "not removed", or the error
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "removed"},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF\xFE", "removed"},  // the page after it is not read
      {"HTTP/1.1 404 Not Found\r\n\r\n<h1>No such device</h1>", "not removed"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n<h1>Could not save</h1>",
       "it answered HTTP/1.1 500 Internal Server Error (it could not save config.json; its log says why)"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "it answered HTTP/1.1 403 Forbidden"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "it answered HTTP/1.1 2000 OK"},
      {"HTTP/1.0 200 OK\r\n\r\n", "it answered HTTP/1.0 200 OK"},
      {"", "it closed the connection without a reply"},
      {"HTTP/1.1 200", "its reply was cut short"},
      {"HTTP/1.1 40", "its reply was cut short"},
      // A head is whole only through its empty line.
      {"HTTP/1.1 200 OK\r\nContent-Le", "its reply was cut short"},
      {"HTTP/1.1 200 OK\r\n", "its reply was cut short"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "its reply was cut short"},
      {"HTTP/1.1 404 Not Found\r\nContent-Le", "its reply was cut short"},
      // What the page says of the sessions it closed.
      {"HTTP/1.1 200 OK\r\nX-Kestrown-Closed-Links: 0\r\n\r\n", "removed"},
      {"HTTP/1.1 200 OK\r\nX-Kestrown-Closed-Links: 2\r\n\r\n", "disconnected"},
      {"HTTP/1.1 200 OK\r\nx-kestrown-closed-links:1\r\n\r\n", "disconnected"},
      {"HTTP/1.1 200 OK\r\nX-Other: 1\r\n\r\n", "removed"},
  };
  for (const auto& c : cases) {
    FakePage page(c.answer);
    auto reply = request_unpair(page.ws_port, "victim2");
    // "no server" collects any reply value the other branches do not name.
    std::string outcome = !reply.ok()                           ? reply.error().full()
                          : *reply == UnpairReply::Removed     ? "removed"
                          : *reply == UnpairReply::Disconnected ? "disconnected"
                          : *reply == UnpairReply::NotRemoved  ? "not removed"
                                                               : "no server";
    // Outcomes starting with "it" are errors and carry the common prefix naming the phone.
    const std::string expected =
        c.outcome.starts_with("it") ? "the running server could not unpair victim2: " + c.outcome : c.outcome;
    EXPECT_EQ(outcome, expected) << c.answer;
  }
}

// Port 0 lets the kernel choose a port. The client is handed one less because it adds one. With no
// listen call the connection is refused, so NoServer must come back well within 2 s.
TEST(UnpairClient, NoServerAtOnce) {
  // A port that is bound but not listening refuses connections.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = std::chrono::steady_clock::now();
  auto reply = request_unpair(static_cast<std::uint16_t>(ntohs(a.sin_port) - 1), "x");
  ::close(held);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, UnpairReply::NoServer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The silent page holds the connection open, so only the 300 ms limit ends the wait. It is
// reported as 0.3 s, and the 290 ms floor leaves room for timer rounding.
TEST(UnpairClient, ASilentServerIsAnErrorOnceTheLimitPasses) {
  FakePage page("", /*answer_at_all=*/false);
  auto start = std::chrono::steady_clock::now();
  auto reply = request_unpair(page.ws_port, "x", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().full(), "the running server could not unpair x: it did not answer within 0.3 s");
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ks::pairing_page
