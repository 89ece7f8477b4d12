#pragma once
// What the responder publishes for one DNS-SD service and how it answers a
// query for one interface: the records, their TTLs, the additional records a
// browser needs, known-answer suppression and the choice between a multicast,
// a unicast and a legacy unicast reply. No sockets here.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "discovery/dns_message.hpp"
#include "error.hpp"

namespace ks::discovery {

using IpAddress = boost::asio::ip::address;
using TxtPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint32_t kHostTtl = 120;     // A, AAAA and SRV
inline constexpr uint32_t kServiceTtl = 4500;  // PTR and TXT
inline constexpr uint32_t kLegacyTtl = 10;     // ceiling for replies to one-shot resolvers

// Which choice of each unique name a record goes by: 1 for the configured
// one, n for the n-th after conflicts ("Desk (n)", "desk-n.local").
struct NameChoice {
  unsigned instance = 1;
  unsigned host = 1;
  bool operator==(const NameChoice&) const = default;
};

// A link where a responder holds the record's names undisputed, as it was when it did.
struct ClaimedLink {
  unsigned index = 0;
  uint32_t carrier_changes = 0;
  std::vector<IpAddress> published;
  bool operator==(const ClaimedLink&) const = default;
};

struct ServiceRecord {
  dns::Name service_type;  // _tovalink._tcp.local
  dns::Name instance;      // Desk._tovalink._tcp.local
  dns::Name host;          // desk.local
  std::vector<IpAddress> addresses;
  bool auto_addresses = false;  // publish each interface's own addresses instead
  // When set, asked for `addresses` again whenever the links change, so that a
  // link or an address that comes up is published then, not at the next rebuild.
  std::function<std::vector<IpAddress>()> addresses_now;
  uint16_t port = 0;
  TxtPairs txt;
  // The configured names, which `instance` and `host` are the `names` choice of.
  std::string configured_instance;
  dns::Name configured_host;
  NameChoice names;
  // Handed over by the responder this record's one follows in a rebuild: on these links,
  // unchanged since (same carrier counter and addresses), the names need no new probe.
  std::vector<ClaimedLink> claimed;
};

// Checks the names and TXT pairs against what DNS can carry.
Result<ServiceRecord> make_service_record(std::string_view service_type, std::string_view instance_name,
                                          std::string_view host_name, std::vector<IpAddress> addresses,
                                          uint16_t port, TxtPairs txt);
void enable_auto_addresses(ServiceRecord& record);
// `record` under another choice of its names.
ServiceRecord with_names(ServiceRecord record, NameChoice names);

// Every record of the service for an interface that publishes `addresses`,
// with `ttl_override` in place of each record's TTL when given (0 for goodbyes).
std::vector<dns::Record> service_records(const ServiceRecord& record, std::span<const IpAddress> addresses,
                                         std::optional<uint32_t> ttl_override = std::nullopt);

// An announcement (or, with ttl 0, a goodbye) of every record.
dns::Message announcement(const ServiceRecord& record, std::span<const IpAddress> addresses,
                          std::optional<uint32_t> ttl_override = std::nullopt);

enum class Delivery { Multicast, Unicast, Legacy };

struct Reply {
  Delivery delivery = Delivery::Multicast;
  dns::Message message;
};

// The reply to `query`, received from `source_port` on an interface that
// publishes `addresses`; none when it is not a query or asks for nothing of ours.
std::optional<Reply> reply_to(const ServiceRecord& record, std::span<const IpAddress> addresses,
                              const dns::Message& query, uint16_t source_port);

// The identity of a record (owner, type, data) for rate limits.
std::string record_key(const dns::Record& record);

}  // namespace ks::discovery
