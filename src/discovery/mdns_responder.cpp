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
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "discovery/log_target.hpp"
#include "discovery/mdns_links.hpp"
#include "discovery/mdns_probe.hpp"
#include "discovery/mdns_sockets.hpp"
#include "discovery/rival_copies.hpp"
#include "logging/log.hpp"
#include "netiface/link_events.hpp"
#include "netiface/link_table.hpp"
#include "quote.hpp"

namespace ks::discovery {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxPacket = 9000;
constexpr int kPacketsPerWake = 64;  // then timers and the other sockets get their turn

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

// One link the thread serves, with what it publishes there. Each link is probed
// on its own, so that one that comes up later leaves the others answering.
struct LinkState {
  ServedLink served;
  // Probing runs until three probes have gone unanswered; answers and
  // announcements only follow it.
  bool probing = true;
  int probes_sent = 0;
  Clock::time_point next_step{};
  bool announced = false;  // under the names claimed now
  unsigned index() const { return served.link.index; }
};

// What the thread serves: the record and the links.
struct Zone {
  OwnRecords own;  // the record under the names claimed now, and what tells ours from others'
  std::vector<LinkState> links;
};

struct Outgoing {
  Clock::time_point due;
  bool v6 = false;
  unsigned ifindex = 0;
  bool multicast = true;
  Destination to;
  dns::Message message;
};

constexpr int kProbes = 3;
constexpr auto kProbeInterval = std::chrono::milliseconds(250);
constexpr auto kProbeDefer = std::chrono::seconds(1);  // after losing a simultaneous probe
// Many conflicts in a short time slow probing down, so two hosts never rename in a storm.
constexpr size_t kConflictBurst = 15;
constexpr auto kConflictWindow = std::chrono::seconds(10);
constexpr auto kConflictPause = std::chrono::seconds(5);
// A link's notice is followed by its addresses' within a few milliseconds.
constexpr auto kRelinkSettle = std::chrono::milliseconds(50);

std::string shown(const dns::Name& host) {
  std::string t = host.text();
  t.pop_back();
  return t;
}

class SocketResponder final : public MdnsResponder {
 public:
  SocketResponder(MdnsSockets sockets, Fd wake, Fd link_events)
      : sockets_(std::move(sockets)), wake_(std::move(wake)), link_events_(std::move(link_events)) {}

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
    if (include && !sockets_.has_v6())
      return Error::format("AWDL needs IPv6 multicast, which is unavailable here: {}", sockets_.v6_error());
    std::lock_guard lock(mutex_);
    awdl_ = include;
    return {};
  }

  Status register_service(const ServiceRecord& record) override {
    std::lock_guard lock(mutex_);
    if (registered_) return Error("a service is already registered on this responder");
    // The thread reads the table only once it has taken the zone, under this lock.
    if (auto s = links_.refresh(); !s) return std::move(s).error();
    Zone zone;
    zone.own.addresses_now = [this] { return this_computers_addresses(); };
    for (auto& s : choose_links(links_.links(), record, awdl_)) zone.links.push_back(LinkState{std::move(s)});
    claim(zone, record);
    pending_ = std::move(zone);
    registered_ = true;
    settled_ = record.names;
    wake();
    return {};
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake();
  }

  void hand_over(ServiceRecord& successor) override {
    std::lock_guard lock(mutex_);
    successor = with_names(std::move(successor), settled_);
    successor.claimed = claimed_;
    successor_ = successor;
    stop_ = true;
    wake();
  }

 private:
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Every address of this computer, asked when another responder's record needs it: those of
  // the last batch of notices, read at once when a batch is still waiting to be taken in (another
  // responder here announces a new address as soon as it is added).
  std::vector<IpAddress> this_computers_addresses() {
    if (links_stale_) refresh_links();
    return links_.addresses();
  }

  bool refresh_links() {
    links_stale_ = false;
    auto s = links_.refresh();
    if (!s) log::debug(kTarget, "mDNS links not looked at again: {}", s.error().full());
    return s.ok();
  }

  // Takes `record` (under the names it carries) as what the zone claims.
  static void claim(Zone& zone, ServiceRecord record) {
    zone.own.record = std::move(record);
    republish(zone);
  }

  static void republish(Zone& zone) {
    zone.own.published.clear();
    for (const auto& l : zone.links) {
      auto records = service_records(zone.own.record, l.served.published);
      zone.own.published.insert(zone.own.published.end(), records.begin(), records.end());
    }
  }

  // After a short random wait, so that hosts that meet on a link do not probe in step.
  Clock::time_point probe_start(Clock::time_point now) {
    return now + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng_));
  }

  // Drains the kernel's notices; the links are looked at again a moment after the
  // first, so that a burst (a link, then its addresses) is taken in at once.
  void read_link_notices(Clock::time_point now) {
    for (int i = 0; i < kPacketsPerWake; ++i) {
      uint8_t buf[16384];
      ssize_t n = ::recv(link_events_.get(), buf, sizeof buf, MSG_DONTWAIT);
      // Notices lost to a full buffer (ENOBUFS) still tell that the links changed.
      if (n < 0 && errno != ENOBUFS) break;
      if (n > 0) netiface::read_link_events(std::span<const uint8_t>(buf, static_cast<size_t>(n)), link_notices_);
      links_stale_ = true;
      if (!relink_at_) relink_at_ = now + kRelinkSettle;
    }
  }

  // Serves the links the system has now: a link that came up is probed and
  // announced there, one that went down is left.
  void follow_links(Zone& zone, bool awdl, Clock::time_point now, std::vector<Outgoing>& queue) {
    const netiface::LinkEvents& notices = link_notices_;
    if (!refresh_links()) return;
    for (unsigned index : notices.removed) sockets_.removed(index);
    auto& record = zone.own.record;
    if (record.addresses_now && !record.auto_addresses) {
      // An empty list is a network gone for a moment: what was published stays.
      if (auto fresh = record.addresses_now(); !fresh.empty()) record.addresses = std::move(fresh);
    }
    std::vector<ServedLink> served;
    for (const auto& l : zone.links) served.push_back(l.served);
    auto next = relink(served, choose_links(links_.links(), zone.own.record, awdl), notices.went_down);
    for (unsigned index : next.left) {
      auto old = find_link(zone, index);
      log::debug(kTarget, "mDNS leaves {}: the link is down", old->served.link.name);
      sockets_.leave(index);
      drop_queued(queue, index);
    }
    std::vector<LinkState> kept;
    for (auto& [link, probe] : next.links) {
      auto old = find_link(zone, link.link.index);
      LinkState l = old != zone.links.end() ? std::move(*old) : LinkState{};
      bool had_v6 = sockets_.joined(link.link.index, true);
      l.served = std::move(link);
      sockets_.join(l.served.link);
      bool v6_ready = std::find(notices.ipv6_ready.begin(), notices.ipv6_ready.end(), l.index()) != notices.ipv6_ready.end();
      if (probe) {
        log::debug(kTarget, "mDNS probes and announces on {}, which came up or changed", l.served.link.name);
        restart_probing(l, probe_start(now), queue);
      } else if (!l.probing && sockets_.joined(l.index(), true) && (!had_v6 || v6_ready)) {
        // IPv6 can leave the link only now: what IPv4 announced there goes out over it too.
        schedule_announcements(zone.own.record, l, now, queue, {true});
      }
      kept.push_back(std::move(l));
    }
    zone.links = std::move(kept);
    republish(zone);
    claims_changed_ = true;
  }

  static ClaimedLink claim_of(const LinkState& l) {
    return {l.index(), l.served.link.carrier_changes, l.served.published};
  }

  // The links where the names are ours now, for a successor.
  void share_claims(const Zone& zone) {
    std::vector<ClaimedLink> claims;
    for (const auto& l : zone.links)
      if (!l.probing) claims.push_back(claim_of(l));
    claims_changed_ = false;
    std::lock_guard lock(mutex_);
    claimed_ = std::move(claims);
  }

  static std::vector<LinkState>::iterator find_link(Zone& zone, unsigned index) {
    return std::find_if(zone.links.begin(), zone.links.end(), [&](const LinkState& l) { return l.index() == index; });
  }

  static void drop_queued(std::vector<Outgoing>& queue, unsigned index) {
    std::erase_if(queue, [&](const Outgoing& o) { return o.ifindex == index; });
  }

  void run() {
    std::vector<Outgoing> queue;
    std::optional<Zone> zone;
    for (;;) {
      bool stop = false, awdl = false;
      std::optional<ServiceRecord> successor;
      bool taken = false;
      {
        std::lock_guard lock(mutex_);
        stop = stop_;
        successor = successor_;
        awdl = awdl_;
        if (pending_) {
          zone = std::move(pending_);
          pending_.reset();
          for (auto& l : zone->links) {
            l.next_step = probe_start(Clock::now());
            // Probed by the predecessor and unchanged since: announced at once, as record data that changed.
            if (std::find(zone->own.record.claimed.begin(), zone->own.record.claimed.end(), claim_of(l)) !=
                zone->own.record.claimed.end()) {
              l.probes_sent = kProbes;
              l.next_step = Clock::now();
            }
          }
          taken = true;
        }
      }
      // On this thread: joining may open sockets, which only it uses.
      if (taken)
        for (auto& l : zone->links) sockets_.join(l.served.link);
      if (stop) {
        if (zone) send_goodbyes(*zone, successor, awdl);
        return;
      }
      auto now = Clock::now();
      if (relink_at_ && now >= *relink_at_) {
        if (zone) follow_links(*zone, awdl, now, queue);
        // Before registration there is nothing to follow: it lists the links itself.
        relink_at_.reset();
        link_notices_ = {};
      }
      if (zone) step(*zone, now, queue);
      if (zone && claims_changed_) share_claims(*zone);

      std::optional<Clock::time_point> next = relink_at_;
      auto sooner = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
      };
      for (const auto& o : queue) sooner(o.due);
      if (zone)
        for (const auto& l : zone->links)
          if (l.probing) sooner(l.next_step);
      int timeout = -1;
      if (next)
        timeout = static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
      // What each descriptor polled carries, in the order of `fds`.
      enum class Source { Wake, Notices, Mdns };
      struct Watched {
        Source source;
        MdnsSockets::Receiver receiver;
      };
      std::vector<Watched> watched = {{Source::Wake, {wake_.get(), false}}};
      if (link_events_) watched.push_back({Source::Notices, {link_events_.get(), false}});
      for (auto r : sockets_.receivers()) watched.push_back({Source::Mdns, r});
      std::vector<pollfd> fds;
      for (const auto& w : watched) fds.push_back({w.receiver.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        log::warn(kTarget, "mDNS responder stopped: {}", Error::os(errno).message());
        return;
      }
      for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLERR))) continue;
        switch (watched[k].source) {
          case Source::Wake: {
            uint64_t n;
            (void)!::read(wake_.get(), &n, sizeof n);
            break;
          }
          case Source::Notices: read_link_notices(Clock::now()); break;
          case Source::Mdns:
            if (zone && (fds[k].revents & POLLIN)) receive(*zone, watched[k].receiver.fd, watched[k].receiver.v6, queue);
            break;
        }
      }
      send_due(queue);
    }
  }

  // On each link, the next probe when it is due; the announcements once the last one went unanswered.
  void step(Zone& zone, Clock::time_point now, std::vector<Outgoing>& queue) {
    for (auto& l : zone.links) {
      if (!l.probing || now < l.next_step) continue;
      if (l.probes_sent == kProbes) {
        l.probing = false;
        l.announced = true;
        claims_changed_ = true;
        schedule_announcements(zone.own.record, l, now, queue, {false, true});
        continue;
      }
      for (bool v6 : {false, true})
        if (joined(l, v6))
          send(Outgoing{now, v6, l.index(), true, multicast_destination(v6, l.index()),
                        probe_message(zone.own.record, l.served.published)});
      ++l.probes_sent;
      l.next_step = now + kProbeInterval;
    }
  }

  // Nothing goes out on the link under names that are in question.
  void restart_probing(LinkState& l, Clock::time_point at, std::vector<Outgoing>& queue) {
    claims_changed_ |= !l.probing;
    l.probing = true;
    l.probes_sent = 0;
    l.next_step = at;
    drop_queued(queue, l.index());
  }

  // Another responder holds names of ours: while probing, take the next free
  // ones (on every link, for the names are one); once they are ours, probe the
  // link again, and the holder, if it is really there, answers the probe and
  // so makes us rename.
  void on_conflict(Zone& zone, LinkState& link, Conflicts conflicts, Clock::time_point now,
                   std::vector<Outgoing>& queue) {
    if (!link.probing) {
      log::debug(kTarget, "a response on {} contradicts our mDNS records; probing again", link.served.link.name);
      restart_probing(link, now, queue);
      return;
    }
    NameChoice names = zone.own.record.names;
    if (conflicts.instance) ++names.instance;
    if (conflicts.host) ++names.host;
    auto renamed = with_names(zone.own.record, names);
    if (conflicts.instance)
      log::info(kTarget, "mDNS name {} is taken on the network; advertising as {}",
                quote_text(zone.own.record.instance.labels.front()), quote_text(renamed.instance.labels.front()));
    if (conflicts.host)
      log::info(kTarget, "mDNS host name {} is taken on the network; advertising as {}",
                quote_text(shown(zone.own.record.host)), quote_text(shown(renamed.host)));
    claim(zone, std::move(renamed));
    {
      std::lock_guard lock(mutex_);
      settled_ = names;
    }
    conflict_times_.push_back(now);
    while (now - conflict_times_.front() > kConflictWindow) conflict_times_.pop_front();
    auto at = conflict_times_.size() >= kConflictBurst ? now + kConflictPause : now;
    for (auto& l : zone.links) {
      l.announced = false;
      restart_probing(l, at, queue);
    }
  }

  // Two unsolicited responses one second apart, on the link in each of `families` (false: IPv4).
  void schedule_announcements(const ServiceRecord& record, const LinkState& l, Clock::time_point now,
                              std::vector<Outgoing>& queue, std::initializer_list<bool> families) {
    for (bool v6 : families)
      if (joined(l, v6))
        for (int i = 0; i < 2; ++i)
          queue.push_back({now + std::chrono::seconds(i), v6, l.index(), true, multicast_destination(v6, l.index()),
                           announcement(record, l.served.published)});
  }

  // Goodbyes for what this responder announced, except what `successor` publishes
  // again on the same link: browsers then keep the service through a rebuild.
  void send_goodbyes(const Zone& zone, const std::optional<ServiceRecord>& successor, bool awdl) {
    std::vector<ServedLink> next;
    if (successor)
      if (refresh_links()) next = choose_links(links_.links(), *successor, awdl);
    for (const auto& l : zone.links) {
      if (!l.announced) continue;
      dns::Message bye = announcement(zone.own.record, l.served.published, 0);
      auto kept = std::find_if(next.begin(), next.end(), [&](const ServedLink& n) { return n.link.index == l.index(); });
      if (kept != next.end()) {
        auto again = service_records(*successor, kept->published);
        std::erase_if(bye.answers, [&](const dns::Record& r) {
          return std::any_of(again.begin(), again.end(), [&](const dns::Record& a) { return record_key(a) == record_key(r); });
        });
      }
      if (bye.answers.empty()) continue;
      for (bool v6 : {false, true})
        if (joined(l, v6)) send(Outgoing{Clock::now(), v6, l.index(), true, multicast_destination(v6, l.index()), bye});
    }
  }

  bool joined(const LinkState& l, bool v6) const { return sockets_.joined(l.index(), v6); }

  void receive(Zone& zone, int fd, bool v6, std::vector<Outgoing>& queue) {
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
      auto link = find_link(zone, arrival_interface(msg));
      if (link == zone.links.end() || !joined(*link, v6)) continue;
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

  void handle(Zone& zone, LinkState& link, bool v6, std::span<const uint8_t> packet, const sockaddr_storage& from,
              std::vector<Outgoing>& queue) {
    auto message = dns::parse_message(packet);
    if (!message) return;  // malformed: not ours to fix, and never worth an answer
    auto now = Clock::now();
    const ServedLink& served = link.served;
    uint16_t port = 0;
    IpAddress source = source_address(from, port);
    if (message->is_response()) {
      auto records = message->answers;
      records.insert(records.end(), message->additionals.begin(), message->additionals.end());
      auto c = conflicts_in(zone.own, records, source);
      if (c.any() && !rival_copies_.only_copies(link.index(), v6, c.records, now)) on_conflict(zone, link, c, now, queue);
      return;
    }
    if (link.probing) {
      // Our names are not ours yet: nothing is answered, and a rival probe that wins is let through first.
      if (lost_to_probe(zone.own, served.published, *message, source)) restart_probing(link, now + kProbeDefer, queue);
      return;
    }
    auto reply = reply_to(zone.own.record, served.published, *message, port);
    if (!reply) return;
    if (reply->delivery != Delivery::Multicast) {
      // Unicast replies go only to neighbours, never across a router.
      if (!on_link(served.link, source)) return;
      Destination to;
      std::memcpy(&to.addr, &from, sizeof from);
      to.len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      send(Outgoing{now, v6, link.index(), false, to, std::move(reply->message)});
      return;
    }
    // A record goes out on a link at most once a second, however many ask; a
    // prober has only 750 ms to hear us defend a name, so probes wait 250 ms.
    auto spacing = message->authorities.empty() ? std::chrono::milliseconds(1000) : kProbeInterval;
    auto& answers = reply->message.answers;
    answers.erase(std::remove_if(answers.begin(), answers.end(),
                                 [&](const dns::Record& r) {
                                   auto& last = last_multicast_[{link.index(), v6, record_key(r)}];
                                   if (last != Clock::time_point{} && now - last < spacing) return true;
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
    queue.push_back({now + delay, v6, link.index(), true, multicast_destination(v6, link.index()),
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
    sockets_.send(o.v6, o.ifindex, o.multicast, o.to, *bytes);
  }

  MdnsSockets sockets_;  // used by the thread only, once it runs
  Fd wake_;
  Fd link_events_;  // none when the kernel's notices cannot be had: links are then fixed at registration
  std::thread thread_;

  std::mutex mutex_;
  bool awdl_ = false;
  bool registered_ = false;
  bool stop_ = false;
  std::optional<Zone> pending_;  // registered, not yet taken by the thread
  NameChoice settled_;           // the names claimed now, for a successor
  std::vector<ClaimedLink> claimed_;  // and the links where they are
  std::optional<ServiceRecord> successor_;

  // Owned by the thread.
  std::map<std::tuple<unsigned, bool, std::string>, Clock::time_point> last_multicast_;
  std::optional<Clock::time_point> relink_at_;
  netiface::LinkEvents link_notices_;  // gathered until the links are looked at again
  netiface::LinkTable links_;          // as of the last batch of notices
  bool links_stale_ = false;           // notices came since
  bool claims_changed_ = false;        // since claimed_ was shared
  std::deque<Clock::time_point> conflict_times_;
  RivalCopies rival_copies_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_socket_responder() {
  auto sockets = MdnsSockets::open();
  if (!sockets) return std::move(sockets).error();
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Error::os(errno).context("creating the responder's wake-up event");
  Fd link_events;
  if (auto fd = netiface::open_link_events_socket()) link_events = Fd(*fd);
  else log::warn(kTarget, "mDNS will not notice links that come up or go down: {}", fd.error().full());
  auto r = std::make_unique<SocketResponder>(std::move(*sockets), std::move(wake), std::move(link_events));
  if (auto s = r->start_thread(); !s) return std::move(s).error();
  return std::unique_ptr<MdnsResponder>(std::move(r));
}

}  // namespace ks::discovery
