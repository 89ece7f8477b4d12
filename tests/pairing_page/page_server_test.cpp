/*
 * Runs serve_pairing_page on a real io_context with two threads and talks to it over loopback
 * sockets, checking replies, log lines, the saved trust list and unpair notices. The PageServer
 * fixture writes a config into a temporary folder, builds the ServerState, spawns the coroutine
 * and waits for the listener's log line before a test sends anything. TearDown stops the context
 * and joins the threads. Each exchange opens a new connection, sends a whole request and reads
 * until the server closes it. Log lines come from the process-wide capture sink, filtered to the
 * pairing page's target.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../linux/descriptor_hog.hpp"
#include "config/config.hpp"
#include "page_support.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/server.hpp"
#include "state/state.hpp"

namespace ks::pairing_page {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A WebSocket port whose page port is free on 127.0.0.1.
std::uint16_t free_ws_port() {
  // Binding to port 0 lets the kernel pick a free loopback port. The socket is closed, and one
  // less is returned so that page_port_for, which adds one, lands on that port.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return static_cast<std::uint16_t>(ntohs(a.sin_port) - 1);
}

// Returns -1 after closing the socket when the connection fails.
int connect_to(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Blocks until the peer closes, when recv returns 0, or until an error.
std::string read_all(int s) {
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Reply {
  std::string status_line, headers, body;
};

// The status line runs up to the first CRLF and the body starts after the blank line. Without a
// blank line, only the status line is filled in.
Reply split(const std::string& raw) {
  Reply r;
  auto eol = raw.find("\r\n");
  auto end = raw.find("\r\n\r\n");
  r.status_line = raw.substr(0, eol);
  if (end != std::string::npos) {
    r.headers = raw.substr(eol + 2, end - eol - 2);
    r.body = raw.substr(end + 4);
  }
  return r;
}

// A trusted device with the given id and display name. The other two fields are fixed values these
// tests never check.
TrustedDevice phone(std::string id, std::string name) { return {std::move(id), std::move(name), "h", 1700000000}; }

class PageServer : public ::testing::Test {
 protected:
  void start(std::vector<TrustedDevice> trusted, bool unsavable = false) {
    // The first call installs the capture sink before anything below logs.
    ks::testing::captured_log();
    dir_ = ks::testing::make_temp_dir("page-server");
    Config cfg;
    cfg.server_id = "srv";
    cfg.name = "Caf\xC3\xA9 \xE2\x98\x95";
    // A free WebSocket port here means the page port is free.
    cfg.port = free_ws_port();
    cfg.trusted = std::move(trusted);
    cfg.path = dir_ / "config.json";
    if (unsavable) fs::create_directory(cfg.path);  // a folder where the file goes: every save fails
    else ASSERT_TRUE(save_config(cfg).ok());
    page_port = page_port_for(cfg.port);

    // The receiver is kept so tests can read the notices the server sends on unpairing.
    auto [unpair_tx, unpair_rx] = Broadcast<UnpairNotice>::channel(kUnpairBroadcastSlots);
    notices = std::move(unpair_rx);
    state = std::make_shared<ServerState>(ServerState::Parts{
        std::move(cfg), PairingPin{"0427", 5}, make_injector_queue().first,
        Broadcast<FocusChange>::channel(kFocusBroadcastSlots).first,
        Broadcast<SharedMessage>::channel(kClipboardBroadcastSlots).first, new_screen_hub(), std::move(unpair_tx),
        true, false});
    // Drops setup's log lines, so the wait below sees only what the listener logs.
    ks::testing::captured_log().take();
    // The coroutine's final Status is handed to `served_`.
    asio::co_spawn(io_, serve_pairing_page(state), [this](std::exception_ptr, Status st) {
      served_.set_value(std::move(st));
    });
    // Two threads run the context until TearDown stops it.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Until the listener has said where it is.
    const std::string ready = "INFO pairing page on http://127.0.0.1:" + std::to_string(page_port) + "/";
    std::vector<std::string> seen;
    // Polls for up to 2 s (200 × 10 ms). The first page lines seen must be exactly the ready line.
    for (int i = 0; i < 200; ++i) {
      auto lines = page_log();
      seen.insert(seen.end(), lines.begin(), lines.end());
      if (!seen.empty()) {
        EXPECT_EQ(seen, std::vector<std::string>{ready});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the page never listened";
  }
  void TearDown() override {
    // Stop comes before join, because `run()` does not return while the listener still has work
    // pending.
    io_.stop();
    for (auto& t : threads_) t.join();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(page_port) + "\r\n"; }
  std::string exchange(const std::string& request) {
    int s = connect_to(page_port);
    EXPECT_GE(s, 0);
    (void)!::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_all(s);
    ::close(s);
    return out;
  }
  // Sends the local header by default. Content-Length is the body's byte count.
  Reply forget(const std::string& body, const std::string& extra = "x-kestrown-local: 1\r\n") {
    return split(exchange("POST /forget HTTP/1.1\r\n" + host() + extra +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::vector<std::string> page_log() {
    std::vector<std::string> out;
    for (auto& l : ks::testing::captured_log().take())
      if (l.text.starts_with("kestrown_server::pairing_page: ")) out.push_back(l.level + " " + l.text.substr(31));
    return out;
  }
  std::vector<std::string> stored_ids() {
    // Reads the file on disk, so the result reflects what was saved, not the memory. It is empty
    // if loading fails.
    auto cfg = load_config(state->config.path);
    std::vector<std::string> ids;
    if (cfg.ok())
      for (auto& d : cfg->trusted) ids.push_back(d.device_id);
    return ids;
  }

  std::shared_ptr<ServerState> state;
  std::uint16_t page_port = 0;
  BroadcastReceiver<UnpairNotice> notices;

 private:
  fs::path dir_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::promise<Status> served_;
};

// The headers must come in this exact order. The device name appears HTML-escaped, and with no
// reachable address the page shows the loopback address with the WebSocket port.
TEST_F(PageServer, PageWithItsHeadersInOrder) {
  start({phone("d1", "Lab's <b>")});
  for (std::string target : {"/", "/anything?x=1"}) {
    Reply r = split(exchange("GET " + target + " HTTP/1.1\r\n" + host() + "\r\n"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.headers, "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                             std::to_string(r.body.size()) + "\r\nConnection: close");
    EXPECT_TRUE(r.body.starts_with("<!doctype html>"));
    EXPECT_NE(r.body.find("<title>Pair with Caf\xC3\xA9 \xE2\x98\x95</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<div class=\"pin\">0427</div>"), std::string::npos);
    EXPECT_NE(r.body.find("<span>Lab&#39;s &lt;b&gt;</span>"), std::string::npos);
    EXPECT_NE(r.body.find("127.0.0.1:" + std::to_string(state->config.port) + "</div>"), std::string::npos)
        << "no reachable address in this namespace: the loopback fallback";
  }
  // Any method or path other than POST /forget gets the page.
  for (std::string line : {"HEAD / HTTP/1.1", "PUT /forget HTTP/1.1", "POST /forget/ HTTP/1.1", "POST /FORGET HTTP/1.1",
                           "POST /forget?x HTTP/1.1", "GET"})
    EXPECT_EQ(split(exchange(line + "\r\n" + host() + "x-kestrown-local: 1\r\n\r\nid=d1")).status_line,
              "HTTP/1.1 200 OK")
        << line;
  // None of the non-forget requests removed anything, even though they carried the local header
  // and an id.
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"d1"});
}

TEST_F(PageServer, OtherHostsAreRefused) {
  start({phone("d1", "One")});
  // Drains lines logged since start.
  page_log();
  // A foreign name, no Host at all, and the right address with the wrong port.
  for (std::string h : {"Host: evil.example:" + std::to_string(page_port) + "\r\n", std::string(""),
                        "Host: 127.0.0.1:" + std::to_string(page_port + 1) + "\r\n"}) {
    Reply r = split(exchange("GET / HTTP/1.1\r\n" + h + "\r\n"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden") << h;
    EXPECT_EQ(r.body, "<h1>Not from here</h1>");
    // 22 is the byte length of `<h1>Not from here</h1>`.
    EXPECT_NE(r.headers.find("Content-Length: 22\r\n"), std::string::npos);
  }
  auto lines = page_log();
  // Each refusal logs one warning, and a missing Host shows as "(none)".
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "WARN refused a request for another host: evil.example:" + std::to_string(page_port));
  EXPECT_EQ(lines[1], "WARN refused a request for another host: (none)");
  // A forget with a foreign Host is refused before the header or id is looked at, so d1 stays
  // stored.
  Reply r = split(exchange("POST /forget HTTP/1.1\r\nHost: rebound.example\r\nx-kestrown-local: 1\r\n\r\nid=d1"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"d1"});
  // `localhost` with the page port is accepted as well.
  EXPECT_EQ(split(exchange("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(page_port) + "\r\n\r\n")).status_line,
            "HTTP/1.1 200 OK");
}

// No local header, a space before its colon, or the header only in the body gives 403. A header
// with no usable id gives 400, and an unknown id gives 404.
TEST_F(PageServer, ForgetWithoutTheLocalHeaderOrIdIsRefused) {
  start({phone("d1", "One")});
  page_log();
  struct Case {
    std::string body, extra, status, reply;
  } cases[] = {
      {"id=d1", "", "HTTP/1.1 403 Forbidden", "<h1>Not from here</h1>"},
      {"id=d1", "X-Kestrown-Local : 1\r\n", "HTTP/1.1 403 Forbidden", "<h1>Not from here</h1>"},
      {"x-kestrown-local: 1\r\nid=d1", "", "HTTP/1.1 403 Forbidden", "<h1>Not from here</h1>"},
      {"id=", "X-KESTROWN-LOCAL:\r\n", "HTTP/1.1 400 Bad Request", "<h1>No device</h1>"},
      {"id", "x-kestrown-local: 1\r\n", "HTTP/1.1 400 Bad Request", "<h1>No device</h1>"},
      {"xid=d1", "x-kestrown-local: 1\r\n", "HTTP/1.1 400 Bad Request", "<h1>No device</h1>"},
      {"id=d2", "x-kestrown-local: 1\r\n", "HTTP/1.1 404 Not Found", "<h1>No such device</h1>"},
  };
  for (const auto& c : cases) {
    Reply r = forget(c.body, c.extra);
    EXPECT_EQ(r.status_line, c.status) << c.body << " / " << c.extra;
    EXPECT_EQ(r.body, c.reply);
  }
  // Only the three 403 cases log a warning.
  EXPECT_EQ(page_log(), std::vector<std::string>(3, "WARN refused a forget request with no local header"));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"d1"});
}

// A device is found by name or by id, after the body is decoded. Removal saves the list, logs the
// name and sends a notice carrying the id.
TEST_F(PageServer, ForgetRemovesSavesAndNotifies) {
  start({phone("d1", "Lab's Phone"), phone("d 2", "Other"), phone("d3", "Third")});
  page_log();
  // By name, with the body's encodings.
  Reply r = forget("x=1&id=Lab%27s+Phone");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body.find("Lab&#39;s Phone"), std::string::npos) << "the page no longer lists it";
  // The reply to a successful forget is the refreshed page.
  EXPECT_NE(r.body.find("2 phones paired"), std::string::npos);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"d 2", "d3"}));
  EXPECT_EQ(page_log(), std::vector<std::string>{"INFO unpaired from the pairing page device=Lab's Phone"});
  auto notice = notices.try_receive();
  ASSERT_TRUE(notice.has_value());
  // The notice must be the variant's first alternative, which carries the device id.
  ASSERT_EQ(notice->index(), 0u);
  EXPECT_EQ(std::get<0>(*notice).device_id, "d1");

  // By id, percent-encoded; a second identical request finds nothing.
  EXPECT_EQ(forget("id=d%202").status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(std::get<0>(*notices.try_receive()).device_id, "d 2");
  // The device is already gone, so the same request finds nothing and sends no notice.
  EXPECT_EQ(forget("id=d%202").status_line, "HTTP/1.1 404 Not Found");
  EXPECT_FALSE(notices.try_receive().has_value());
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"d3"});
}

// When saving fails, the reply is 500 with a warning and no notice is sent, yet the device is
// already removed from memory.
TEST_F(PageServer, FailedSaveGives500AndNoNotice) {
  start({phone("d1", "One")}, /*unsavable=*/true);
  page_log();
  Reply r = forget("id=d1");
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.body, "<h1>Could not save</h1>");
  auto lines = page_log();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("WARN could not save the trust list: ")) << lines[0];
  EXPECT_FALSE(notices.try_receive().has_value());
  // Gone from memory all the same: the page no longer lists it.
  EXPECT_EQ(split(exchange("GET / HTTP/1.1\r\n" + host() + "\r\n")).body.find("<span>One</span>"), std::string::npos);
}

// A silent client, a half-closed empty request, bytes that are not UTF-8, an oversized header and
// a NUL byte must each get an answer or a close without stalling the others.
TEST_F(PageServer, BadInputNeverBlocksOrBreaksTheServer) {
  start({phone("d1", "One")});
  // A client that connects and never sends, and one that half-closes at once.
  int silent = connect_to(page_port);
  int half = connect_to(page_port);
  ::shutdown(half, SHUT_WR);
  EXPECT_EQ(split(read_all(half)).status_line, "HTTP/1.1 403 Forbidden") << "an empty request has no Host";
  ::close(half);
  // Bytes that are not UTF-8, and a request far past one read.
  EXPECT_EQ(split(exchange("GET /\xFF\xFE HTTP/1.1\r\n" + host() + "X: \xC3\r\n\r\n")).status_line, "HTTP/1.1 200 OK");
  // A 100000-byte header, far more than one read takes.
  std::string big = "GET / HTTP/1.1\r\n" + host() + "X: " + std::string(100000, 'a') + "\r\n\r\n";
  int s = connect_to(page_port);
  // Sending from another thread lets reading run at once. A blocking send into a full buffer would
  // otherwise never reach read_all.
  std::thread writer([&] { (void)!::send(s, big.data(), big.size(), MSG_NOSIGNAL); });
  std::string raw = read_all(s);
  writer.join();
  ::close(s);
  // The reply may be cut by the reset of the unread rest; the server goes on either way.
  EXPECT_TRUE(raw.empty() || raw.starts_with("HTTP/1.1 200 OK")) << raw.substr(0, 40);
  std::string nul_request = std::string("GET / HTTP/1.1\r\n") + host() + std::string("X: a\0b\r\n\r\n", 10);
  EXPECT_EQ(split(exchange(nul_request)).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(split(exchange("GET / HTTP/1.1\r\n" + host() + "\r\n")).status_line, "HTTP/1.1 200 OK")
      << "served while the silent client still waits";
  ::close(silent);
}

// A connection that sends nothing is closed by the server. The bounds of 8 and 20 s bracket ten
// seconds.
TEST_F(PageServer, ASilentConnectionIsClosedAfterTenSeconds) {
  start({});
  int silent = connect_to(page_port);
  ASSERT_GE(silent, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(silent), "");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GT(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(20));
  ::close(silent);
}

// 64 held connections reach the limit, so the 65th is closed at once, and one warning reports the
// count closed since the last warning.
TEST_F(PageServer, BeyondSixtyFourConnectionsAtOnceANewOneIsClosed) {
  start({});
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(connect_to(page_port));
  // Accepted one after another: the 65th is closed as soon as the server takes it.
  int extra = connect_to(page_port);
  EXPECT_EQ(read_all(extra), "");
  ::close(extra);
  EXPECT_EQ(page_log(), std::vector<std::string>{
                            "WARN 64 page connections at once: closing new page connections (0 more closed since "
                            "the last warning)"});
  for (int s : silent) ::close(s);
  // Retries for up to 2 s (100 × 20 ms) while the server releases the closed connections.
  for (int i = 0; i < 100; ++i) {
    const std::string status = split(exchange("GET / HTTP/1.1\r\n" + host() + "\r\n")).status_line;
    if (status == "HTTP/1.1 200 OK") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the closed ones are still being let go
  }
  FAIL() << "the page never served again";
}

// The client socket is made before the hog takes the descriptors. The server's accept then fails
// with EMFILE and retries every 100 ms.
TEST_F(PageServer, AcceptingOutOfDescriptorsIsTriedAgain) {
  start({});
  // Connected while descriptors are left; then every descriptor, up to a low limit, is taken.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ks::testing::DescriptorHog hog;
  ASSERT_TRUE(hog.take());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(page_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // 450 ms leaves room for at least two failed rounds before descriptors are freed, after which
  // the pending connection is accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  hog.release();
  const auto seen = page_log();
  ASSERT_GE(seen.size(), 2u) << "two rounds at least";
  EXPECT_EQ(seen[0], "WARN accepting a page connection failed (Too many open files (os error 24)); trying again in 100 ms");
  const std::string request = "GET / HTTP/1.1\r\n" + host() + "\r\n";
  (void)!::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(split(read_all(s)).status_line, "HTTP/1.1 200 OK");
  ::close(s);
}

// A held page port makes serve_pairing_page finish with an error naming the address. `io.run` then
// returns, because the coroutine was the only work.
TEST(PageServerBind, TakenPortIsTheError) {
  std::uint16_t ws = free_ws_port();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(page_port_for(ws));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Config cfg;
  cfg.port = ws;
  auto state = std::make_shared<ServerState>(ServerState::Parts{
      std::move(cfg), PairingPin{"0000", 5}, make_injector_queue().first,
      Broadcast<FocusChange>::channel(1).first, Broadcast<SharedMessage>::channel(1).first, new_screen_hub(),
      Broadcast<UnpairNotice>::channel(1).first, true, false});
  asio::io_context io;
  std::optional<Status> result;
  asio::co_spawn(io, serve_pairing_page(state), [&](std::exception_ptr, Status st) { result = std::move(st); });
  io.run();
  ::close(holder);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().full(), "binding the pairing page on 127.0.0.1:" + std::to_string(page_port_for(ws)) +
                                        ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace ks::pairing_page
