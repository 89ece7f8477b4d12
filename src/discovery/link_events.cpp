/*
 * Decodes rtnetlink datagrams into `LinkEvents` and opens the socket that delivers them.
 * `read_link_events` walks every netlink message in a datagram, copying each header out with
 * `memcpy`. It records a link index when the link was removed or reported without `IFF_RUNNING`,
 * and when a link-local IPv6 address on it has finished duplicate address detection.
 * `open_link_events_socket` binds a non-blocking route socket to the link and IPv4/IPv6 address
 * groups; its datagrams are what `read_link_events` expects.
 */
#include "discovery/link_events.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ks::discovery {
namespace {

// `events` may gather several datagrams, so each index is kept once.
void add_once(std::vector<unsigned>& list, unsigned index) {
  if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
}

// The fixed header of a message's body, when the body holds one.
template <class Header>
bool read_header(std::span<const uint8_t> body, Header& out) {
  // A body shorter than the kernel struct is treated as holding none.
  if (body.size() < sizeof out) return false;
  std::memcpy(&out, body.data(), sizeof out);
  return true;
}

}  // namespace

void read_link_events(std::span<const uint8_t> datagram, LinkEvents& events) {
  // Copied out field by field: the datagram need not be aligned for the kernel's structs.
  for (size_t at = 0; datagram.size() - at >= sizeof(nlmsghdr);) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + at, sizeof h);
    // A length below the header size or past the datagram ends the walk, which also keeps the loop
    // from stalling on a zero length.
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > datagram.size() - at) return;
    auto body = datagram.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // Clamped so that `at` never passes the datagram size and the unsigned subtraction in the loop
    // test cannot wrap.
    at += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), datagram.size() - at);
    if (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) {
      ifinfomsg info;
      // Messages without a positive interface index are skipped.
      if (!read_header(body, info) || info.ifi_index <= 0) continue;
      // A new-link message without `IFF_RUNNING` counts as down, just like a removal.
      if (h.nlmsg_type == RTM_DELLINK || !(info.ifi_flags & IFF_RUNNING))
        add_once(events.went_down, static_cast<unsigned>(info.ifi_index));
    } else if (h.nlmsg_type == RTM_NEWADDR) {
      ifaddrmsg addr;
      // Only link-scope IPv6 addresses matter here; IPv4 notices add nothing to `events`.
      if (!read_header(body, addr) || addr.ifa_family != AF_INET6 || addr.ifa_scope != RT_SCOPE_LINK) continue;
      // Tentative addresses, and those whose detection failed, are not yet usable.
      if (addr.ifa_flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) continue;
      add_once(events.ipv6_ready, addr.ifa_index);
    }
  }
}

Result<int> open_link_events_socket() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::os(errno).context("opening the link notice socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The error is built before `close`, so `close` cannot change the errno it reports.
    Error e = Error::os(errno).context("subscribing to link notices");
    ::close(fd);
    return e;
  }
  return fd;
}

}  // namespace ks::discovery
