#include "discovery/mdns_responder.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "discovery/log_target.hpp"
#include "discovery/mdns_links.hpp"
#include "logging/log.hpp"

namespace ks::discovery {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxPacket = 9000;
constexpr int kPacketsPerWake = 64;  // then timers and the other socket get their turn

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status set_int(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::os(errno).context(what);
  return {};
}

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

struct Destination {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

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

IpAddress source_address(const sockaddr_storage& ss, uint16_t& port) {
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(in6->sin6_port);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
    return boost::asio::ip::address_v6(b);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  port = ntohs(in->sin_port);
  return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
}

// What the thread serves: the record and, per link, what it publishes there.
struct Zone {
  ServiceRecord record;
  std::vector<ServedLink> links;
  std::vector<unsigned> joined_v4;
  std::vector<unsigned> joined_v6;
};

struct Outgoing {
  Clock::time_point due;
  bool v6 = false;
  unsigned ifindex = 0;
  bool multicast = true;
  Destination to;
  dns::Message message;
};

class SocketResponder final : public MdnsResponder {
 public:
  SocketResponder(Fd v4, Fd v6, std::string v6_error, Fd wake)
      : v4_(std::move(v4)), v6_(std::move(v6)), v6_error_(std::move(v6_error)), wake_(std::move(wake)) {}

  ~SocketResponder() override {
    shutdown();
    if (thread_.joinable()) thread_.join();
  }

  Status start_thread() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return Error::os(e.code().value()).context("starting the mDNS responder thread");
    }
    ::pthread_setname_np(thread_.native_handle(), "mdns-responder");
    return {};
  }

  Status include_awdl(bool include) override {
    if (include && !v6_) return Error::format("AWDL needs IPv6 multicast, which is unavailable here: {}", v6_error_);
    std::lock_guard lock(mutex_);
    awdl_ = include;
    return {};
  }

  Status register_service(const ServiceRecord& record) override {
    auto links = list_links();
    if (!links) return std::move(links).error();
    std::lock_guard lock(mutex_);
    if (zone_) return Error("a service is already registered on this responder");
    auto zone = std::make_shared<Zone>();
    zone->record = record;
    zone->links = choose_links(*links, record, awdl_);
    for (const auto& s : zone->links) join(s, *zone);
    zone_ = std::move(zone);
    announce_ = true;
    wake();
    return {};
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake();
  }

  void hand_over(const ServiceRecord& successor) override {
    std::lock_guard lock(mutex_);
    successor_ = successor;
    stop_ = true;
    wake();
  }

 private:
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void join(const ServedLink& s, Zone& zone) {
    bool has_v4 = std::any_of(s.link.addrs.begin(), s.link.addrs.end(), [](auto& a) { return a.addr.is_v4(); });
    bool has_v6 = std::any_of(s.link.addrs.begin(), s.link.addrs.end(), [](auto& a) { return a.addr.is_v6(); });
    if (has_v4) {
      ip_mreqn m{};
      ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(s.link.index);
      if (::setsockopt(v4_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
        zone.joined_v4.push_back(s.link.index);
      else
        log::debug(kTarget, "mDNS group not joined on {}: {}", s.link.name, Error::os(errno).message());
    }
    if (has_v6 && v6_) {
      ipv6_mreq m{};
      ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = s.link.index;
      if (::setsockopt(v6_.get(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
        zone.joined_v6.push_back(s.link.index);
      else
        log::debug(kTarget, "mDNS IPv6 group not joined on {}: {}", s.link.name, Error::os(errno).message());
    }
  }

  void run() {
    std::vector<Outgoing> queue;
    for (;;) {
      bool announce = false, stop = false, awdl = false;
      std::shared_ptr<const Zone> zone;
      std::optional<ServiceRecord> successor;
      {
        std::lock_guard lock(mutex_);
        announce = std::exchange(announce_, false);
        stop = stop_;
        zone = zone_;
        successor = successor_;
        awdl = awdl_;
      }
      if (stop) {
        if (zone) send_goodbyes(*zone, successor, awdl);
        return;
      }
      auto now = Clock::now();
      if (announce && zone) schedule_announcements(*zone, now, queue);

      int timeout = -1;
      if (!queue.empty()) {
        auto next = std::min_element(queue.begin(), queue.end(), [](auto& a, auto& b) { return a.due < b.due; })->due;
        timeout = static_cast<int>(std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
      }
      pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {v4_.get(), POLLIN, 0}, {v6_ ? v6_.get() : -1, POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        log::warn(kTarget, "mDNS responder stopped: {}", Error::os(errno).message());
        return;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      if (zone) {
        if (fds[1].revents & POLLIN) receive(*zone, false, queue);
        if (fds[2].revents & POLLIN) receive(*zone, true, queue);
      }
      send_due(queue);
    }
  }

  void schedule_announcements(const Zone& zone, Clock::time_point now, std::vector<Outgoing>& queue) {
    // Two unsolicited responses one second apart, on every link and family.
    for (const auto& s : zone.links)
      for (bool v6 : {false, true}) {
        if (!joined(zone, s.link.index, v6)) continue;
        for (int i = 0; i < 2; ++i)
          queue.push_back({now + std::chrono::seconds(i), v6, s.link.index, true,
                           multicast_destination(v6, s.link.index), announcement(zone.record, s.published)});
      }
  }

  // Goodbyes for what this responder published, except what `successor` publishes
  // again on the same link: browsers then keep the service through a rebuild.
  void send_goodbyes(const Zone& zone, const std::optional<ServiceRecord>& successor, bool awdl) {
    std::vector<ServedLink> next;
    if (successor)
      if (auto links = list_links()) next = choose_links(*links, *successor, awdl);
    for (const auto& s : zone.links) {
      dns::Message bye = announcement(zone.record, s.published, 0);
      auto kept = std::find_if(next.begin(), next.end(), [&](const ServedLink& n) { return n.link.index == s.link.index; });
      if (kept != next.end()) {
        auto again = service_records(*successor, kept->published);
        std::erase_if(bye.answers, [&](const dns::Record& r) {
          return std::any_of(again.begin(), again.end(), [&](const dns::Record& a) { return record_key(a) == record_key(r); });
        });
      }
      if (bye.answers.empty()) continue;
      for (bool v6 : {false, true})
        if (joined(zone, s.link.index, v6))
          send(Outgoing{Clock::now(), v6, s.link.index, true, multicast_destination(v6, s.link.index), bye});
    }
  }

  static bool joined(const Zone& zone, unsigned index, bool v6) {
    const auto& list = v6 ? zone.joined_v6 : zone.joined_v4;
    return std::find(list.begin(), list.end(), index) != list.end();
  }

  void receive(const Zone& zone, bool v6, std::vector<Outgoing>& queue) {
    int fd = v6 ? v6_.get() : v4_.get();
    for (int i = 0; i < kPacketsPerWake; ++i) {
      uint8_t buf[kMaxPacket];
      alignas(cmsghdr) char control[256];
      sockaddr_storage from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) return;  // drained (or a transient error the next wake retries)
      if (msg.msg_flags & MSG_TRUNC) continue;
      unsigned ifindex = arrival_interface(msg);
      auto link = std::find_if(zone.links.begin(), zone.links.end(),
                               [&](const ServedLink& s) { return s.link.index == ifindex; });
      if (link == zone.links.end() || !joined(zone, ifindex, v6)) continue;
      handle(zone, *link, v6, std::span<const uint8_t>(buf, static_cast<size_t>(n)), from, queue);
    }
  }

  static unsigned arrival_interface(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return static_cast<unsigned>(info.ipi_ifindex);
      }
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi6_ifindex;
      }
    }
    return 0;
  }

  void handle(const Zone& zone, const ServedLink& link, bool v6, std::span<const uint8_t> packet,
              const sockaddr_storage& from, std::vector<Outgoing>& queue) {
    auto query = dns::parse_message(packet);
    if (!query) return;  // malformed: not ours to fix, and never worth an answer
    uint16_t port = 0;
    IpAddress source = source_address(from, port);
    auto reply = reply_to(zone.record, link.published, *query, port);
    if (!reply) return;
    auto now = Clock::now();
    if (reply->delivery != Delivery::Multicast) {
      // Unicast replies go only to neighbours, never across a router.
      if (!on_link(link.link, source)) return;
      Destination to;
      std::memcpy(&to.addr, &from, sizeof from);
      to.len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      send(Outgoing{now, v6, link.link.index, false, to, std::move(reply->message)});
      return;
    }
    // A record goes out on a link at most once a second, however many ask.
    auto& answers = reply->message.answers;
    answers.erase(std::remove_if(answers.begin(), answers.end(),
                                 [&](const dns::Record& r) {
                                   auto& last = last_multicast_[{link.link.index, v6, record_key(r)}];
                                   if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) return true;
                                   last = now;
                                   return false;
                                 }),
                  answers.end());
    if (answers.empty()) return;
    // Shared records are answered after a short random delay so that other
    // responders' answers do not collide with ours.
    bool shared = std::any_of(answers.begin(), answers.end(), [](const dns::Record& r) { return !r.cache_flush; });
    auto delay = shared ? std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng_))
                        : std::chrono::milliseconds(0);
    queue.push_back({now + delay, v6, link.link.index, true, multicast_destination(v6, link.link.index),
                     std::move(reply->message)});
  }

  void send_due(std::vector<Outgoing>& queue) {
    auto now = Clock::now();
    auto due = std::stable_partition(queue.begin(), queue.end(), [&](const Outgoing& o) { return o.due > now; });
    for (auto it = due; it != queue.end(); ++it) send(*it);
    queue.erase(due, queue.end());
  }

  void send(const Outgoing& o) {
    auto bytes = dns::encode_message(o.message);
    if (!bytes) {
      log::debug(kTarget, "mDNS reply not sent: {}", bytes.error().full());
      return;
    }
    int fd = o.v6 ? v6_.get() : v4_.get();
    if (o.multicast) {
      if (o.v6) {
        unsigned idx = o.ifindex;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
      } else {
        ip_mreqn m{};
        m.imr_ifindex = static_cast<int>(o.ifindex);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      }
    }
    if (::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&o.to.addr), o.to.len) < 0)
      log::debug(kTarget, "mDNS send on interface {} failed: {}", o.ifindex, Error::os(errno).message());
  }

  Fd v4_, v6_;
  std::string v6_error_;
  Fd wake_;
  std::thread thread_;

  std::mutex mutex_;
  bool awdl_ = false;
  bool announce_ = false;
  bool stop_ = false;
  std::optional<ServiceRecord> successor_;
  std::shared_ptr<const Zone> zone_;

  // Owned by the thread.
  std::map<std::tuple<unsigned, bool, std::string>, Clock::time_point> last_multicast_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_socket_responder() {
  auto v4 = open_v4();
  if (!v4) return std::move(v4).error();
  Fd v6;
  std::string v6_error;
  if (auto opened = open_v6()) v6 = std::move(*opened);
  else v6_error = opened.error().full();
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Error::os(errno).context("creating the responder's wake-up event");
  auto r = std::make_unique<SocketResponder>(std::move(*v4), std::move(v6), std::move(v6_error), std::move(wake));
  if (auto s = r->start_thread(); !s) return std::move(s).error();
  return std::unique_ptr<MdnsResponder>(std::move(r));
}

}  // namespace ks::discovery
