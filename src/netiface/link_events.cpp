/*
 * Parses rtnetlink datagrams and opens the netlink sockets that produce them. for_each_message
 * frames the messages of one datagram, and read_carrier_counts and read_link_events decode the
 * link and address messages into CarrierCounts and LinkEvents. carrier_counts sends one
 * RTM_GETLINK dump request and reads replies until the dump ends. open_link_events_socket
 * subscribes to later notices, whose datagrams the caller passes to read_link_events.
 */
#include "netiface/link_events.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ks::netiface {
namespace {

void add_once(std::vector<unsigned>& list, unsigned index) {
  if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
}

// The fixed header of a message's body, when the body holds one.
template <class Header>
bool read_header(std::span<const uint8_t> body, Header& out) {
  // A body shorter than the header reports false, and the caller skips that message.
  if (body.size() < sizeof out) return false;
  std::memcpy(&out, body.data(), sizeof out);
  return true;
}

// Calls `each` with the type and body of every whole message in `datagram`.
template <class Each>
void for_each_message(std::span<const uint8_t> datagram, Each each) {
  // Copied out field by field: the datagram need not be aligned for the kernel's structs.
  for (size_t at = 0; datagram.size() - at >= sizeof(nlmsghdr);) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + at, sizeof h);
    // A length below the header size, or one reaching past the datagram's end, stops the walk,
    // because the rest cannot be framed.
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > datagram.size() - at) return;
    auto body = datagram.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // Advances by the aligned length but never past the end. For example, nlmsg_len 30 aligns to
    // 32; if only 30 bytes remain, at stops at the end and the loop ends.
    at += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), datagram.size() - at);
    each(h.nlmsg_type, body);
  }
}

}  // namespace

void read_carrier_counts(std::span<const uint8_t> datagram, CarrierCounts& counts) {
  for_each_message(datagram, [&](uint16_t type, std::span<const uint8_t> body) {
    ifinfomsg info;
    if (type != RTM_NEWLINK || !read_header(body, info) || info.ifi_index <= 0) return;
    // Attributes start after the ifinfomsg header rounded up to netlink alignment. The offset is
    // clamped so that a body of exactly the header's size gives an empty span.
    auto attrs = body.subspan(std::min<size_t>(NLMSG_ALIGN(sizeof info), body.size()));
    for (size_t at = 0; attrs.size() - at >= sizeof(rtattr);) {
      rtattr a;
      std::memcpy(&a, attrs.data() + at, sizeof a);
      // A bad attribute length ends this message's attributes only; later messages in the datagram
      // are still read.
      if (a.rta_len < sizeof a || a.rta_len > attrs.size() - at) return;
      if (a.rta_type == IFLA_CARRIER_CHANGES && a.rta_len >= RTA_LENGTH(sizeof(uint32_t))) {
        uint32_t value;
        std::memcpy(&value, attrs.data() + at + RTA_LENGTH(0), sizeof value);
        counts[static_cast<unsigned>(info.ifi_index)] = value;
      }
      at += std::min<size_t>(RTA_ALIGN(a.rta_len), attrs.size() - at);
    }
  });
}

Result<CarrierCounts> carrier_counts() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::os(errno).context("opening a netlink socket");
  struct {
    nlmsghdr h;
    ifinfomsg info;
  } ask{};
  ask.h.nlmsg_len = sizeof ask;
  ask.h.nlmsg_type = RTM_GETLINK;
  ask.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.info.ifi_family = AF_UNSPEC;
  if (::send(fd, &ask, sizeof ask, 0) < 0) {
    Error e = Error::os(errno).context("asking for the links");
    ::close(fd);
    return e;
  }
  CarrierCounts counts;
  for (bool done = false; !done;) {
    alignas(nlmsghdr) uint8_t buf[32768];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      // A signal that interrupts recv is retried instead of ending the dump.
      if (errno == EINTR) continue;
      Error e = Error::os(errno).context("reading the links");
      ::close(fd);
      return e;
    }
    std::span<const uint8_t> datagram(buf, static_cast<size_t>(n));
    // NLMSG_DONE ends a dump and NLMSG_ERROR answers a failed request; either one stops the loop
    // once this datagram's counters are taken.
    for_each_message(datagram, [&](uint16_t type, std::span<const uint8_t>) { done |= type == NLMSG_DONE || type == NLMSG_ERROR; });
    // A zero-length read also stops the loop, so a closed socket cannot spin here.
    done |= n == 0;
    read_carrier_counts(datagram, counts);
  }
  ::close(fd);
  return counts;
}

void read_link_events(std::span<const uint8_t> datagram, LinkEvents& events) {
  for_each_message(datagram, [&](uint16_t type, std::span<const uint8_t> body) {
    if (type == RTM_NEWLINK || type == RTM_DELLINK) {
      ifinfomsg info;
      if (!read_header(body, info) || info.ifi_index <= 0) return;
      auto index = static_cast<unsigned>(info.ifi_index);
      // A new-link notice without IFF_RUNNING counts as down, as does any removal.
      if (type == RTM_DELLINK || !(info.ifi_flags & IFF_RUNNING)) add_once(events.went_down, index);
      // A bridge port's removal from its bridge says RTM_DELLINK too, for AF_BRIDGE.
      if (type == RTM_DELLINK && info.ifi_family == AF_UNSPEC) add_once(events.removed, index);
    } else if (type == RTM_NEWADDR) {
      ifaddrmsg addr;
      // Only link-scope IPv6 address notices count; the IPv4 ones the socket subscribes to add
      // nothing here.
      if (!read_header(body, addr) || addr.ifa_family != AF_INET6 || addr.ifa_scope != RT_SCOPE_LINK) return;
      // An address still under duplicate address detection, or one that failed it, is not counted.
      if (addr.ifa_flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return;
      add_once(events.ipv6_ready, addr.ifa_index);
    }
  });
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

}  // namespace ks::netiface
