#pragma once
// The responder's sockets: port 5353 over IPv4 and IPv6 with address and port
// reuse, the mDNS groups joined on each served link (on more IPv4 sockets when
// one holds no more groups), and what is sent through them.

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "discovery/mdns_links.hpp"
#include "error.hpp"

namespace ks::discovery {

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct Destination {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The mDNS group of the family on the link, port 5353.
Destination multicast_destination(bool v6, unsigned ifindex);

class MdnsSockets {
 public:
  // IPv4 is needed; IPv6 may be missing (v6_error() tells why).
  static Result<MdnsSockets> open();

  bool has_v6() const { return static_cast<bool>(v6_); }
  const std::string& v6_error() const { return v6_error_; }

  // Joins the groups of the families the link has addresses of, where not joined yet. A family
  // whose join failed is tried again only once the link changed (its flags, addresses or
  // carrier); its warning comes once per link until it joins, across responders too.
  void join(const Link& link);
  // Leaves the link's groups, so that it is joined afresh when it comes back.
  void leave(unsigned index);
  // The link was removed: leaves it (a link made again under its index holds nothing of what
  // the sockets recorded) and forgets that its failed join was told.
  void removed(unsigned index);
  bool joined(unsigned index, bool v6) const;

  // A socket that receives mDNS, for the poll.
  struct Receiver {
    int fd;
    bool v6;
  };
  std::vector<Receiver> receivers() const;

  // Sends `bytes` to `to`; out through link `ifindex` when `multicast`. Failures are logged.
  void send(bool v6, unsigned ifindex, bool multicast, const Destination& to, std::span<const uint8_t> bytes);

 private:
  MdnsSockets() = default;
  struct Membership {
    bool v4 = false, v6 = false;
    size_t v4_socket = 0;  // the IPv4 socket that joined it
    std::optional<Link> failed_v4, failed_v6;  // the link as it was when the family's join failed
  };
  std::optional<Error> join_v4(unsigned index, Membership& m);
  std::optional<Error> join_v6(unsigned index);

  std::vector<Fd> v4_;  // never empty; more only when a socket holds no more groups
  Fd v6_;
  std::string v6_error_;
  std::map<unsigned, Membership> members_;
};

}  // namespace ks::discovery
