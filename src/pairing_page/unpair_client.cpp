/*
 * Sends the pairing page a POST /forget over a blocking loopback socket and turns the head of its
 * reply into an UnpairReply. request_unpair connects to the page port derived from the WebSocket
 * port; a socket that cannot be made or a refused connection reads as NoServer. ask then writes
 * the request with write_all and reads the reply head with read_head. split_reply_head cuts that
 * head into a status line and header lines, and judge_unpair_reply maps them to a result. Every
 * failure after connecting comes back as an error whose context names the phone's text.
 */
#include "pairing_page/unpair_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "config/file_lock.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/url.hpp"

namespace ks::pairing_page {

// With 15000 ms for the reply, this holds only while config::kLockWait is at most 7500 ms.
static_assert(kUnpairReplyWait >= 2 * config::kLockWait, "the server's save must end before the client gives up");

namespace {

using Clock = std::chrono::steady_clock;

// Closes the socket on every return path of request_unpair; a negative fd from a failed socket()
// is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a peer that has closed
// into an EPIPE error instead of a SIGPIPE that would end the process. A zero return is treated as
// an error so the loop cannot spin.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno).context("sending the request");
    if (n == 0) return Error("the server accepted no byte of the request");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The head of the reply, read through the empty line that ends it; the page after it is not needed.
Result<std::string> read_head(int fd, Clock::time_point deadline, std::chrono::milliseconds limit) {
  std::string got;
  char buf[4096];
  for (;;) {
    // Searched from the start on every pass, so a terminator split across two reads is still
    // found; "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody" yields "HTTP/1.1 200 OK\r\nA: 1".
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) return got.substr(0, end);
    // Rounded up so that 0.4 ms left waits 1 ms instead of becoming 0 and timing out early;
    // because the deadline is fixed, the time left shrinks with every pass.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Once the deadline has passed, poll is skipped and the zero is taken as a timeout.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    // A signal restarts the loop, which recomputes the time left instead of resetting it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::os(errno).context("waiting for the reply");
    if (ready == 0)
      return Error::format("it did not answer within {} s", std::chrono::duration<double>(limit).count());
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno).context("reading the reply");
    // End of stream before the empty line: nothing read means no reply at all, and anything read
    // means a head cut short.
    if (n == 0)
      return Error(got.empty() ? "it closed the connection without a reply" : "its reply was cut short");
    got.append(buf, static_cast<size_t>(n));
    // Bounds memory against a peer that never sends the empty line; the check follows the append,
    // so got can pass 16384 by up to one 4096-byte read before it fails.
    if (got.size() > 16384) return Error("its reply has no end to its head");
  }
}

// "HTTP/1.1 404 Not Found", or the bare "HTTP/1.1 404".
bool is_status(std::string_view line, std::string_view code) {
  // Matches the whole code only: "HTTP/1.1 2000" neither equals "HTTP/1.1 200" nor starts with
  // "HTTP/1.1 200 ". An "HTTP/1.0 ..." line matches no code.
  const std::string head = fmt::format("HTTP/1.1 {}", code);
  return line == head || line.starts_with(head + " ");
}

// Header names compare case-insensitively byte by byte; the cast to unsigned char keeps
// std::tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Result<UnpairReply> ask(int fd, std::uint16_t port, std::string_view text, std::chrono::milliseconds limit) {
  // The deadline starts before the request is written, so time spent sending counts against limit,
  // though only the waits for the reply are bounded by it.
  const auto deadline = Clock::now() + limit;
  if (auto st = write_all(fd, unpair_request(port, text)); !st) return std::move(st).error();
  auto head = read_head(fd, deadline, limit);
  if (!head) return std::move(head).error();
  return judge_unpair_reply(split_reply_head(*head));
}

}  // namespace

// Splits on CRLF: the first piece is the status line, and each later piece is one header kept
// whole. "A\r\nB: 1" gives status "A" and headers {"B: 1"}. An empty head gives an empty status
// line, and a head ending in CRLF gets a final empty header.
ReplyHead split_reply_head(std::string_view head) {
  ReplyHead out;
  bool first = true;
  while (true) {
    const auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    if (first) out.status_line = std::string(line);
    else out.headers.emplace_back(line);
    first = false;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return out;
}

Result<UnpairReply> judge_unpair_reply(const ReplyHead& head) {
  if (is_status(head.status_line, "404")) return UnpairReply::NotRemoved;
  if (!is_status(head.status_line, "200")) {
    // The page answers 500 when its save failed; the reason is in the server's log, not in the reply.
    const char* why = is_status(head.status_line, "500") ? " (it could not save config.json; its log says why)" : "";
    return Error(fmt::format("it answered {}{}", head.status_line, why));
  }
  // Only the first header whose name matches decides; lines without a colon are skipped.
  for (const auto& h : head.headers) {
    const auto colon = h.find(':');
    if (colon == std::string::npos || !same_name(std::string_view(h).substr(0, colon), kClosedLinksHeader)) continue;
    std::string_view value = std::string_view(h).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Anything but a count of none says a link was closed.
    return value == "0" ? UnpairReply::Removed : UnpairReply::Disconnected;
  }
  // A 200 without the header counts as no session closed.
  return UnpairReply::Removed;
}

// The id is percent-encoded so a space, & or = in a name cannot end or split the form field.
// Content-Length counts the encoded bytes: "a b" gives "id=a%20b", a length of 8.
std::string unpair_request(std::uint16_t page_port, std::string_view text) {
  std::string body = "id=" + percent_encode(text);
  return fmt::format(
      "POST /forget HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      page_port, "x-kestrown-local", body.size(), body);
}

// A socket that cannot be made or connected reads as NoServer, not an error, so callers can tell a
// missing server from one that failed to answer. The blocking connect is not bounded by limit.
Result<UnpairReply> request_unpair(std::uint16_t ws_port, std::string_view text, std::chrono::milliseconds limit) {
  const std::uint16_t port = page_port_for(ws_port);
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return UnpairReply::NoServer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UnpairReply::NoServer;
  return ask(sock.fd, port, text, limit).context(fmt::format("the running server could not unpair {}", text));
}

}  // namespace ks::pairing_page
