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

void add_once(std::vector<unsigned>& list, unsigned index) {
  if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
}

template <class Header>
bool read_header(const nlmsghdr* h, Header& out) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return false;
  std::memcpy(&out, NLMSG_DATA(h), sizeof out);
  return true;
}

}  // namespace

void read_link_events(std::span<const uint8_t> datagram, LinkEvents& events) {
  if (datagram.empty()) return;
  // Copied so that the headers are aligned whatever the caller's buffer is.
  std::vector<uint32_t> aligned((datagram.size() + 3) / 4);
  std::memcpy(aligned.data(), datagram.data(), datagram.size());
  auto* h = reinterpret_cast<const nlmsghdr*>(aligned.data());
  int left = static_cast<int>(datagram.size());
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
      ifinfomsg info;
      if (!read_header(h, info) || info.ifi_index <= 0) continue;
      if (h->nlmsg_type == RTM_DELLINK || !(info.ifi_flags & IFF_RUNNING))
        add_once(events.went_down, static_cast<unsigned>(info.ifi_index));
    } else if (h->nlmsg_type == RTM_NEWADDR) {
      ifaddrmsg addr;
      if (!read_header(h, addr) || addr.ifa_family != AF_INET6 || addr.ifa_scope != RT_SCOPE_LINK) continue;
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
    Error e = Error::os(errno).context("subscribing to link notices");
    ::close(fd);
    return e;
  }
  return fd;
}

}  // namespace ks::discovery
