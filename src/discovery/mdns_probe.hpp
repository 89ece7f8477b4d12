#pragma once
// Claiming the service's unique names (the instance and the host) before
// announcing them, and keeping them afterwards: the probe this responder
// sends, which records of another responder contradict ours, and which of two
// simultaneous probes wins. No sockets here.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "discovery/dns_message.hpp"
#include "discovery/mdns_zone.hpp"

namespace ks::discovery {

// The names another responder holds or claims.
struct Conflicts {
  bool instance = false;
  bool host = false;
  std::vector<std::string> records;  // record_key of each record that claims them
  bool any() const { return instance || host; }
};

// What this responder is, as needed to tell its own records from another's.
struct OwnRecords {
  ServiceRecord record;
  std::vector<dns::Record> published;  // on every link
  // Every address this computer holds at the moment of the call: addresses come
  // and go while we run, and another responder here announces a new one at once.
  std::function<std::vector<IpAddress>()> addresses_now;
};

// A query of type ANY for each unique name, the records proposed for them on a
// link that publishes `addresses` in the authority section.
dns::Message probe_message(const ServiceRecord& record, std::span<const IpAddress> addresses);

// The names that `records` (from another responder's response, sent from
// `sender`) claim with data of their own. Identical records are no conflict,
// and neither are the records of another mDNS stack here (an avahi-daemon
// under the same host name): under our host name, an address this computer
// holds, or, sent from one of our addresses, a record that carries none (its
// HINFO). `addresses_now` is asked at most once, and only when needed.
Conflicts conflicts_in(const OwnRecords& own, const std::vector<dns::Record>& records, const IpAddress& sender);

// Whether another host's probe, sent from `sender` while ours run, proposes data
// for names of ours that wins over what we propose on a link that publishes `addresses`.
bool lost_to_probe(const OwnRecords& own, std::span<const IpAddress> addresses, const dns::Message& probe,
                   const IpAddress& sender);

}  // namespace ks::discovery
