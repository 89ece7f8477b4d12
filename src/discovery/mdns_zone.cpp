#include "discovery/mdns_zone.hpp"

#include <algorithm>

#include "discovery/dns_label.hpp"

namespace ks::discovery {
namespace {

Result<dns::Name> checked_name(std::string_view what, std::string_view text) {
  auto n = dns::Name::from_text(text);
  if (!n) return std::move(n).error().context(fmt::format("{} \"{}\"", what, text));
  if (n->labels.empty()) return Error::format("{} is empty", what);
  return n;
}

template <class Data>
dns::Record make(const dns::Name& name, uint16_t type, bool unique, uint32_t ttl, Data data) {
  return dns::Record{name, type, dns::kClassIn, unique, ttl, dns::RData(std::in_place_type<Data>, std::move(data))};
}

const dns::Name& services_enumeration() {
  static const dns::Name n = *dns::Name::from_text("_services._dns-sd._udp.local.");
  return n;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool contains(const std::vector<dns::Record>& list, const dns::Record& r) {
  std::string key = record_key(r);
  return std::any_of(list.begin(), list.end(), [&](const dns::Record& x) { return record_key(x) == key; });
}

// The query already holds this answer with at least half its lifetime left.
bool known_to_asker(const dns::Message& query, const dns::Record& r) {
  std::string key = record_key(r);
  return std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& k) {
    return k.ttl >= r.ttl / 2 && record_key(k) == key;
  });
}

bool is_address(const dns::Record& r) { return r.type == dns::kTypeA || r.type == dns::kTypeAaaa; }

}  // namespace

Result<ServiceRecord> make_service_record(std::string_view service_type, std::string_view instance_name,
                                          std::string_view host_name, std::vector<IpAddress> addresses,
                                          uint16_t port, TxtPairs txt) {
  ServiceRecord rec;
  auto type = checked_name("service type", service_type);
  if (!type) return std::move(type).error();
  if (type->labels.size() < 3 || type->labels.back() != "local")
    return Error::format("service type \"{}\" is not of the form _name._proto.local.", service_type);
  rec.service_type = std::move(*type);

  if (instance_name.empty()) return Error("instance name is empty");
  if (instance_name.size() > dns::kMaxLabel)
    return Error::format("instance name \"{}\" is longer than 63 bytes", instance_name);
  rec.instance.labels.emplace_back(instance_name);
  rec.instance.labels.insert(rec.instance.labels.end(), rec.service_type.labels.begin(),
                             rec.service_type.labels.end());
  if (rec.instance.wire_length() > dns::kMaxNameWire) return Error("instance name too long for DNS");

  auto host = checked_name("host name", host_name);
  if (!host) return std::move(host).error();
  rec.host = std::move(*host);
  rec.configured_instance = std::string(instance_name);
  rec.configured_host = rec.host;

  for (const auto& [key, value] : txt) {
    if (key.empty() || key.find('=') != std::string::npos) return Error::format("TXT key \"{}\" is not valid", key);
    if (key.size() + 1 + value.size() > 255) return Error::format("TXT entry \"{}\" is longer than 255 bytes", key);
  }
  rec.addresses = std::move(addresses);
  rec.port = port;
  rec.txt = std::move(txt);
  return rec;
}

void enable_auto_addresses(ServiceRecord& record) { record.auto_addresses = true; }

ServiceRecord with_names(ServiceRecord rec, NameChoice names) {
  rec.names = names;
  rec.instance.labels.front() = numbered_instance(rec.configured_instance, names.instance);
  rec.host = rec.configured_host;
  rec.host.labels.front() = numbered_host(rec.configured_host.labels.front(), names.host);
  return rec;
}

std::vector<dns::Record> service_records(const ServiceRecord& rec, std::span<const IpAddress> addresses,
                                         std::optional<uint32_t> ttl_override) {
  auto ttl = [&](uint32_t standard) { return ttl_override.value_or(standard); };
  dns::TxtData txt;
  for (const auto& [k, v] : rec.txt) txt.strings.push_back(k + "=" + v);

  std::vector<dns::Record> out;
  out.push_back(make(rec.service_type, dns::kTypePtr, false, ttl(kServiceTtl), dns::PtrData{rec.instance}));
  out.push_back(make(rec.instance, dns::kTypeSrv, true, ttl(kHostTtl), dns::SrvData{0, 0, rec.port, rec.host}));
  out.push_back(make(rec.instance, dns::kTypeTxt, true, ttl(kServiceTtl), std::move(txt)));
  for (const auto& a : addresses) {
    if (a.is_v4())
      out.push_back(make(rec.host, dns::kTypeA, true, ttl(kHostTtl), dns::AData{a.to_v4().to_bytes()}));
    else
      out.push_back(make(rec.host, dns::kTypeAaaa, true, ttl(kHostTtl), dns::AaaaData{a.to_v6().to_bytes()}));
  }
  out.push_back(make(services_enumeration(), dns::kTypePtr, false, ttl(kServiceTtl), dns::PtrData{rec.service_type}));
  return out;
}

dns::Message announcement(const ServiceRecord& rec, std::span<const IpAddress> addresses,
                          std::optional<uint32_t> ttl_override) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = service_records(rec, addresses, ttl_override);
  return m;
}

std::optional<Reply> reply_to(const ServiceRecord& rec, std::span<const IpAddress> addresses,
                              const dns::Message& query, uint16_t source_port) {
  if (query.is_response() || (query.flags & dns::kOpcodeMask) || (query.flags & dns::kRcodeMask)) return std::nullopt;
  bool legacy = source_port != kMdnsPort;
  auto all = service_records(rec, addresses);

  std::vector<dns::Record> answers;
  bool wants_multicast = false;
  for (const auto& q : query.questions) {
    if (q.qclass != dns::kClassIn && q.qclass != dns::kTypeAny) continue;
    for (const auto& r : all) {
      if (!(r.name == q.name) || (q.type != dns::kTypeAny && q.type != r.type)) continue;
      if (!q.unicast_response) wants_multicast = true;
      if (!contains(answers, r) && !known_to_asker(query, r)) answers.push_back(r);
    }
  }
  if (answers.empty()) return std::nullopt;

  // What a browser would ask for next: the SRV, TXT and addresses behind a PTR,
  // the addresses behind an SRV.
  std::vector<dns::Record> additionals;
  auto add = [&](const dns::Record& r) {
    if (!contains(answers, r) && !contains(additionals, r)) additionals.push_back(r);
  };
  bool want_service = std::any_of(answers.begin(), answers.end(), [&](const dns::Record& r) {
    return r.type == dns::kTypePtr && r.name == rec.service_type;
  });
  bool want_host = want_service || std::any_of(answers.begin(), answers.end(),
                                               [](const dns::Record& r) { return r.type == dns::kTypeSrv; });
  for (const auto& r : all) {
    if (want_service && r.name == rec.instance) add(r);
    if (want_host && is_address(r)) add(r);
  }

  Reply reply;
  reply.delivery = legacy ? Delivery::Legacy : wants_multicast ? Delivery::Multicast : Delivery::Unicast;
  reply.message.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  reply.message.answers = std::move(answers);
  reply.message.additionals = std::move(additionals);
  if (legacy) {
    // A one-shot resolver expects an ordinary DNS reply: its id, its question,
    // short TTLs and no cache-flush bits.
    reply.message.id = query.id;
    reply.message.questions = query.questions;
    for (auto& q : reply.message.questions) q.unicast_response = false;
    for (auto* section : {&reply.message.answers, &reply.message.additionals})
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
  }
  return reply;
}

std::string record_key(const dns::Record& r) {
  std::string key = lower(r.name.text());
  key += '\0';
  key += std::to_string(r.type);
  key += '\0';
  struct Visit {
    std::string& k;
    void operator()(const dns::AData& a) { k.append(a.bytes.begin(), a.bytes.end()); }
    void operator()(const dns::AaaaData& a) { k.append(a.bytes.begin(), a.bytes.end()); }
    void operator()(const dns::PtrData& p) { k += lower(p.target.text()); }
    void operator()(const dns::SrvData& s) { k += fmt::format("{} {} {} {}", s.priority, s.weight, s.port, lower(s.target.text())); }
    void operator()(const dns::TxtData& t) {
      for (const auto& s : t.strings) {
        k += static_cast<char>(s.size());
        k += s;
      }
    }
    void operator()(const dns::RawData& r) { k.append(r.bytes.begin(), r.bytes.end()); }
  };
  std::visit(Visit{key}, r.data);
  return key;
}

}  // namespace ks::discovery
