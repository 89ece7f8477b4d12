#include "pairing_page/unpair_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "linux/process.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/url.hpp"
#include "utf8.hpp"

namespace ks::pairing_page {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno);
    if (n == 0) return Error("the server accepted no byte of the request");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Until the server closes, the time-out passes or reading fails; only valid text counts.
std::string read_reply(int fd) {
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  if (lossy_utf8(reply) != reply) reply.clear();
  return reply;
}

}  // namespace

std::string unpair_request(std::uint16_t page_port, std::string_view text) {
  std::string body = "id=" + percent_encode(text);
  return fmt::format(
      "POST /forget HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      page_port, "x-kestrown-local", body.size(), body);
}

Result<UnpairReply> request_unpair(std::uint16_t ws_port, std::string_view text) {
  const std::uint16_t port = page_port_for(ws_port);
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return UnpairReply::NoServer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UnpairReply::NoServer;

  timeval limit{5, 0};
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (auto st = write_all(sock.fd, unpair_request(port, text)); !st)
    return std::move(st).error().context("asking the running server to unpair");
  std::string reply = read_reply(sock.fd);
  return reply.starts_with("HTTP/1.1 200") ? UnpairReply::Removed : UnpairReply::NotRemoved;
}

}  // namespace ks::pairing_page
