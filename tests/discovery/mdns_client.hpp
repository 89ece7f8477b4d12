#pragma once
// A hand-made mDNS client for the live responder tests: UDP sockets in the
// second namespace of a NetnsPair, and what arrives on them decoded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <vector>

#include "discovery/dns_message.hpp"
#include "discovery/mdns_zone.hpp"
#include "mdns_netns.hpp"

namespace ks::testing {

// A UDP socket in namespace b: bound to `port` on lan1's address (5353 joins the group).
inline int client_socket(NetnsPair& ns, uint16_t port) {
  return ns.in(ns.b(), [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = port == discovery::kMdnsPort ? htonl(INADDR_ANY) : inet_addr("198.51.100.2");
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    in_addr out{};
    out.s_addr = inet_addr("198.51.100.2");
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    if (port == discovery::kMdnsPort) {
      ip_mreq m{};
      m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
      m.imr_interface.s_addr = inet_addr("198.51.100.2");
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    return fd;
  });
}

inline void send_to(int fd, const char* dest, const std::vector<uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(discovery::kMdnsPort);
  to.sin_addr.s_addr = inet_addr(dest);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The next DNS message on `fd` within `timeout`, of any kind.
inline std::optional<dns::Message> next_message(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[9000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    if (auto m = dns::parse_message({buf, static_cast<size_t>(n)})) return std::move(*m);
  }
}

// The next DNS response on `fd` within `timeout`, skipping queries.
inline std::optional<dns::Message> next_response(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto m = next_message(fd, deadline))
    if (m->is_response()) return m;
  return std::nullopt;
}

// Every response that arrives on `fd` within `window`.
inline std::vector<dns::Message> responses_within(int fd, std::chrono::milliseconds window) {
  std::vector<dns::Message> out;
  auto deadline = std::chrono::steady_clock::now() + window;
  while (auto m = next_message(fd, deadline))
    if (m->is_response()) out.push_back(std::move(*m));
  return out;
}

inline std::vector<uint8_t> query(const char* name, uint16_t type, bool qu = false, uint16_t id = 0) {
  dns::Message m;
  m.id = id;
  m.questions.push_back({*dns::Name::from_text(name), type, dns::kClassIn, qu});
  return *dns::encode_message(m);
}

}  // namespace ks::testing
