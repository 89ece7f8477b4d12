/*
 * Owns the mDNS UDP sockets on port 5353: one IPv4 socket from the start, more IPv4 sockets opened
 * when a socket can hold no more groups, and an IPv6 socket that may be missing, with the reason
 * kept as text. join records, per interface index, which families hold the mDNS group and on which
 * IPv4 socket, so that leave drops the group on that same socket. A failed join is remembered
 * against the Link it was tried for and is not tried again until that Link compares unequal. Join
 * warnings are counted in one process-wide Told, shared by every MdnsSockets. send chooses the
 * outgoing interface for each datagram.
 */
#include "discovery/mdns_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <tuple>

#include "discovery/log_target.hpp"
#include "logging/log.hpp"

namespace ks::discovery {
namespace {

// Returns the setsockopt errno wrapped with `what` as context, so callers can pass the failure
// straight up.
Status set_int(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::os(errno).context(what);
  return {};
}

// Address and port reuse let this socket bind 5353 beside other responders. Packet info lets the
// receiver learn the arrival interface, since one socket serves many links. TTL is 255 and
// loopback is on, so other responders on this computer hear us.
Result<Fd> open_v4() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::os(errno).context("creating the IPv4 mDNS socket");
  for (auto [name, what] : {std::pair{SO_REUSEADDR, "setting SO_REUSEADDR"}, std::pair{SO_REUSEPORT, "setting SO_REUSEPORT"}})
    if (auto s = set_int(fd.get(), SOL_SOCKET, name, 1, what); !s) return std::move(s).error();
  if (auto s = set_int(fd.get(), IPPROTO_IP, IP_PKTINFO, 1, "asking for packet info"); !s) return std::move(s).error();
  if (auto s = set_int(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, 255, "setting the multicast TTL"); !s)
    return std::move(s).error();
  if (auto s = set_int(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1, "enabling multicast loopback"); !s)
    return std::move(s).error();
  // Only the groups this socket joins, not those other programs joined.
  (void)set_int(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0, "");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return Error::os(errno).context("binding 0.0.0.0:5353");
  return fd;
}

Result<Fd> open_v6() {
  Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::os(errno).context("creating the IPv6 mDNS socket");
  // IPV6_V6ONLY keeps IPv4 traffic off this socket, so IPv4 packets reach only the IPv4 sockets
  // and none arrives twice.
  for (auto [level, name, value, what] :
       {std::tuple{SOL_SOCKET, SO_REUSEADDR, 1, "setting SO_REUSEADDR"},
        std::tuple{SOL_SOCKET, SO_REUSEPORT, 1, "setting SO_REUSEPORT"},
        std::tuple{int(IPPROTO_IPV6), IPV6_V6ONLY, 1, "setting IPV6_V6ONLY"},
        std::tuple{int(IPPROTO_IPV6), IPV6_RECVPKTINFO, 1, "asking for packet info"},
        std::tuple{int(IPPROTO_IPV6), IPV6_MULTICAST_HOPS, 255, "setting the multicast hop limit"},
        std::tuple{int(IPPROTO_IPV6), IPV6_MULTICAST_LOOP, 1, "enabling multicast loopback"}})
    if (auto s = set_int(fd.get(), level, name, value, what); !s) return std::move(s).error();
  (void)set_int(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0, "");
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(kMdnsPort);
  any.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return Error::os(errno).context("binding [::]:5353");
  return fd;
}

bool set_membership(int fd, bool v6, unsigned index, bool member) {
  if (v6) {
    ipv6_mreq m{};
    ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = index;
    return ::setsockopt(fd, IPPROTO_IPV6, member ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &m, sizeof m) == 0;
  }
  ip_mreqn m{};
  ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(index);
  return ::setsockopt(fd, IPPROTO_IP, member ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) == 0;
}

bool add(int fd, bool v6, unsigned index) { return set_membership(fd, v6, index, true); }

// Joins on `fd`. EADDRINUSE says that the socket holds the group on that index, but the link
// there may be another one made since under the same index, which has none: left and joined
// again, so that what counts as joined is what the kernel holds.
bool join_on(int fd, bool v6, unsigned index) {
  if (add(fd, v6, index)) return true;
  if (errno != EADDRINUSE) return false;
  (void)set_membership(fd, v6, index, false);
  return add(fd, v6, index);
}

// The links (index, IPv6) whose failed join was told. Shared by the responders that follow
// one another through rebuilds, so that a link that cannot join is told about once.
class Told {
 public:
  // True only on the first call for a pair; later calls return false until forget erases it.
  bool first(unsigned index, bool v6) {
    std::lock_guard lock(mutex_);
    return told_.insert({index, v6}).second;
  }
  void forget(unsigned index, bool v6) {
    std::lock_guard lock(mutex_);
    told_.erase({index, v6});
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<unsigned, bool>> told_;
};

// A function-local static: one instance for the whole process, so warnings stay single across
// rebuilt responders.
Told& told() {
  static Told t;
  return t;
}

}  // namespace

// Closes the held descriptor before taking `o`'s and leaves `o` at -1, so `o`'s reset closes
// nothing; the self-check keeps the descriptor from being closed under itself.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// For IPv6 the scope id names the link, as the link-local group needs; the IPv4 address carries no
// interface, so send sets IP_MULTICAST_IF instead.
Destination multicast_destination(bool v6, unsigned ifindex) {
  Destination d;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&d.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kMdnsPort);
    ::inet_pton(AF_INET6, "ff02::fb", &in6->sin6_addr);
    in6->sin6_scope_id = ifindex;
    d.len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&d.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, "224.0.0.251", &in->sin_addr);
    d.len = sizeof *in;
  }
  return d;
}

// Only an IPv4 failure fails the whole open; without IPv6, has_v6 is false and v6_error_ holds the
// reason that include_awdl reports.
Result<MdnsSockets> MdnsSockets::open() {
  auto v4 = open_v4();
  if (!v4) return std::move(v4).error();
  MdnsSockets s;
  s.v4_.push_back(std::move(*v4));
  if (auto opened = open_v6()) s.v6_ = std::move(*opened);
  else s.v6_error_ = opened.error().full();
  return s;
}

// A family is skipped when the link has no address of it, is joined already, or, for IPv6, has no
// socket. The entry in members_ is made even when nothing joins.
void MdnsSockets::join(const Link& link) {
  Membership& m = members_[link.index];
  for (bool v6 : {false, true}) {
    bool& joined = v6 ? m.v6 : m.v4;
    auto& failed_as = v6 ? m.failed_v6 : m.failed_v4;
    bool has = std::any_of(link.addrs.begin(), link.addrs.end(), [&](auto& a) { return a.addr.is_v6() == v6; });
    if (!has || joined || (v6 && !v6_)) continue;
    // What failed on this link fails again until something about it changes.
    if (failed_as == link) continue;
    auto failed = v6 ? join_v6(link.index) : join_v4(link.index, m);
    joined = !failed;
    if (!failed) {
      failed_as.reset();
      // Forgetting after a success means a later failure on this link is warned about again.
      told().forget(link.index, v6);
      continue;
    }
    failed_as = link;
    if (told().first(link.index, v6))
      log::warn(kTarget, "mDNS {} group not joined on {}, which gets no {} mDNS: {}", v6 ? "IPv6" : "IPv4", link.name,
                v6 ? "IPv6" : "IPv4", failed->full());
  }
}

std::optional<Error> MdnsSockets::join_v6(unsigned index) {
  if (join_on(v6_.get(), true, index)) return std::nullopt;
  return Error::os(errno);
}

// A socket holds only so many groups (net.ipv4.igmp_max_memberships, 20 unless
// raised), which is not ours to raise: past them the link joins on a socket of its own.
std::optional<Error> MdnsSockets::join_v4(unsigned index, Membership& m) {
  // Tries each IPv4 socket in order and opens one more only when all have been tried. Example:
  // with 20 groups per socket, the 21st link gets ENOBUFS on socket 0; then k = 1 equals the size,
  // a new socket is opened, the join succeeds, and v4_socket becomes 1.
  for (size_t k = 0;; ++k) {
    bool fresh = k == v4_.size();
    if (fresh) {
      auto more = open_v4();
      if (!more) return std::move(more).error().context("opening another IPv4 socket");
      v4_.push_back(std::move(*more));
    }
    if (join_on(v4_[k].get(), false, index)) {
      m.v4_socket = k;
      return std::nullopt;
    }
    int error = errno;
    // A socket of its own that cannot join either: no group at all is allowed, and the socket goes.
    if (fresh) v4_.pop_back();
    // Any error other than ENOBUFS is returned at once, without trying the remaining sockets.
    if (error != ENOBUFS || fresh) return Error::os(error);
  }
}

// Dropping the membership through the stored v4_socket reaches the socket that holds the group.
// Erasing the entry also clears failed_as, so the next join tries again.
void MdnsSockets::leave(unsigned index) {
  auto it = members_.find(index);
  if (it == members_.end()) return;
  if (it->second.v4) (void)set_membership(v4_[it->second.v4_socket].get(), false, index, false);
  if (it->second.v6) (void)set_membership(v6_.get(), true, index, false);
  members_.erase(it);
}

// The index is gone, so a new link that reuses it gets its own warning.
void MdnsSockets::removed(unsigned index) {
  leave(index);
  told().forget(index, false);
  told().forget(index, true);
}

bool MdnsSockets::joined(unsigned index, bool v6) const {
  auto it = members_.find(index);
  return it != members_.end() && (v6 ? it->second.v6 : it->second.v4);
}

// Every socket is listed, the IPv6 one first, since a packet for any link may arrive on any of
// them.
std::vector<MdnsSockets::Receiver> MdnsSockets::receivers() const {
  std::vector<Receiver> out;
  if (v6_) out.push_back({v6_.get(), true});
  for (const auto& fd : v4_) out.push_back({fd.get(), false});
  return out;
}

void MdnsSockets::send(bool v6, unsigned ifindex, bool multicast, const Destination& to, std::span<const uint8_t> bytes) {
  // v4_ is never empty, because open fails without the first IPv4 socket. The multicast interface
  // option persists on the socket, so it is set before every multicast send; unicast sends leave
  // it unchanged.
  int fd = v6 ? v6_.get() : v4_.front().get();  // sending needs no membership
  if (multicast) {
    if (v6) {
      unsigned idx = ifindex;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
    } else {
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(ifindex);
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    }
  }
  // A failed send is only logged; the datagram is dropped and not queued again.
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), to.len) < 0)
    log::debug(kTarget, "mDNS send on interface {} failed: {}", ifindex, Error::os(errno).message());
}

}  // namespace ks::discovery
