#include "discovery/mdns_probe.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

namespace ks::discovery {
namespace {

bool is_unique_name(const ServiceRecord& rec, const dns::Record& r) { return r.name == rec.instance || r.name == rec.host; }

std::optional<IpAddress> address_in(const dns::Record& r) {
  if (const auto* a = std::get_if<dns::AData>(&r.data)) return boost::asio::ip::address_v4(a->bytes);
  if (const auto* a = std::get_if<dns::AaaaData>(&r.data)) return boost::asio::ip::address_v6(a->bytes);
  return std::nullopt;
}

// This computer's addresses, looked up once per batch of records and only when one needs them.
class HeldAddresses {
 public:
  explicit HeldAddresses(const OwnRecords& own) : own_(own) {}
  bool holds(const IpAddress& address) {
    if (!list_) list_ = own_.addresses_now ? own_.addresses_now() : std::vector<IpAddress>{};
    return std::find(list_->begin(), list_->end(), address) != list_->end();
  }

 private:
  const OwnRecords& own_;
  std::optional<std::vector<IpAddress>> list_;
};

// A live record of one of our names that is not ours.
bool foreign(const OwnRecords& own, HeldAddresses& held, const dns::Record& r, const IpAddress& sender) {
  if (r.ttl == 0 || !is_unique_name(own.record, r)) return false;
  std::string key = record_key(r);
  if (std::any_of(own.published.begin(), own.published.end(), [&](const dns::Record& p) { return record_key(p) == key; }))
    return false;
  if (!(r.name == own.record.host)) return true;
  auto address = address_in(r);
  return address ? !held.holds(*address) : !held.holds(sender);
}

// Class, then type, then the data's bytes: the order that breaks a tie between probes.
auto order_key(const dns::Record& r) { return std::tuple(r.rclass, r.type, encode_rdata(r.data)); }

// Negative when the set `ours` loses to `theirs`: the records of each sorted,
// compared pairwise; a set that runs out first loses.
int compare_sets(std::vector<dns::Record> ours, std::vector<dns::Record> theirs) {
  auto by_order = [](const dns::Record& a, const dns::Record& b) { return order_key(a) < order_key(b); };
  std::sort(ours.begin(), ours.end(), by_order);
  std::sort(theirs.begin(), theirs.end(), by_order);
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    auto a = order_key(ours[i]), b = order_key(theirs[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return ours.size() == theirs.size() ? 0 : ours.size() < theirs.size() ? -1 : 1;
}

}  // namespace

dns::Message probe_message(const ServiceRecord& record, std::span<const IpAddress> addresses) {
  dns::Message m;
  for (const auto* name : {&record.instance, &record.host})
    m.questions.push_back({*name, dns::kTypeAny, dns::kClassIn, false});
  for (auto& r : service_records(record, addresses))
    if (is_unique_name(record, r)) {
      r.cache_flush = false;  // proposals, not answers to cache
      m.authorities.push_back(std::move(r));
    }
  return m;
}

Conflicts conflicts_in(const OwnRecords& own, const std::vector<dns::Record>& records, const IpAddress& sender) {
  Conflicts c;
  HeldAddresses held(own);
  for (const auto& r : records) {
    if (!foreign(own, held, r, sender)) continue;
    c.instance |= r.name == own.record.instance;
    c.host |= r.name == own.record.host;
    c.records.push_back(record_key(r));
  }
  return c;
}

bool lost_to_probe(const OwnRecords& own, std::span<const IpAddress> addresses, const dns::Message& probe,
                   const IpAddress& sender) {
  if (probe.is_response()) return false;
  Conflicts contested = conflicts_in(own, probe.authorities, sender);
  if (!contested.any()) return false;
  // Every contested name in one comparison, so that of two probers exactly one gives way.
  auto in_contest = [&](const dns::Record& r) {
    return (contested.instance && r.name == own.record.instance) || (contested.host && r.name == own.record.host);
  };
  std::vector<dns::Record> ours, theirs;
  auto proposed = probe_message(own.record, addresses).authorities;
  std::copy_if(proposed.begin(), proposed.end(), std::back_inserter(ours), in_contest);
  std::copy_if(probe.authorities.begin(), probe.authorities.end(), std::back_inserter(theirs), in_contest);
  return compare_sets(std::move(ours), std::move(theirs)) < 0;
}

}  // namespace ks::discovery
