/*
 * Parses and encodes DNS messages for mDNS. `Reader` keeps a cursor into a borrowed packet and
 * offers bounds-checked big-endian reads and name decoding. `parse_message` reads the header, then
 * the questions, then the answer, authority and additional sections through `parse_records`,
 * `parse_record` and `parse_rdata`, in that order. `Writer` appends to a byte vector and remembers
 * where each name suffix was written, so later names can point back to it. `encode_message` writes
 * the header counts first and then every entry in section order, so each compression pointer
 * refers to bytes already written.
 */
#include "discovery/dns_message.hpp"

#include <algorithm>
#include <map>

namespace ks::dns {
namespace {

// Folds ASCII letters only; bytes from 0x80 up pass unchanged, so UTF-8 labels compare byte for
// byte.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Smallest encodings, used to refuse counts the packet cannot hold before
// anything is allocated for them.
constexpr size_t kMinQuestion = 1 + 4;
// A record needs at least a root byte plus 10 bytes of type, class, TTL and data length.
constexpr size_t kMinRecord = 1 + 10;
// Caps the pointers followed in one name.
constexpr int kMaxJumps = 16;

// Borrows the packet, which must outlive the reader.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> packet) : p_(packet) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return p_.size() - pos_; }

  // On a short read the cursor stays where it was.
  Result<uint16_t> u16(const char* what) {
    if (remaining() < 2) return Error::format("{} runs past the end", what);
    uint16_t v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32(const char* what) {
    if (remaining() < 4) return Error::format("{} runs past the end", what);
    uint32_t v = uint32_t{p_[pos_]} << 24 | uint32_t{p_[pos_ + 1]} << 16 | uint32_t{p_[pos_ + 2]} << 8 | p_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  void skip(size_t n) { pos_ += n; }
  // The caller must already have checked that `n` bytes remain.
  std::span<const uint8_t> bytes(size_t n) const { return p_.subspan(pos_, n); }

  // A name at the current position. A compression pointer must point before
  // everything this name has read so far, and only a few are followed, so a
  // name costs at most a few hundred steps whatever the packet holds.
  Result<Name> name() {
    Name out;
    // `at` is the read cursor while following pointers; `pos_` moves only past the name's bytes at
    // its first location.
    size_t at = pos_;
    // Each pointer must land below the lowest offset seen so far, so targets strictly decrease and
    // no loop can form.
    size_t lowest = pos_;
    // Starts at 1 to count the root byte.
    size_t wire = 1;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (at >= p_.size()) return Error("name runs past the end");
      uint8_t len = p_[at];
      if (len == 0) {
        // After a jump, `pos_` was already set just past the first pointer.
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return Error("compression pointer runs past the end");
        // The low 14 bits form the offset; the bytes C0 0C point to offset 12, the first byte
        // after the header.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | p_[at + 1];
        if (target >= lowest) return Error("compression pointer does not point backwards");
        if (++jumps > kMaxJumps) return Error("too many compression pointers in one name");
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = lowest = target;
        continue;
      }
      // Label types 0x40 and 0x80 are refused.
      if (len & 0xC0) return Error("unknown label type");
      if (at + 1 + len > p_.size()) return Error("label runs past the end");
      wire += 1 + len;
      // Four labels of 63 bytes give 1 + 4·64 = 257 bytes, which is refused here.
      if (wire > kMaxNameWire) return Error("name longer than 255 bytes");
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

Result<RData> parse_rdata(Reader& r, uint16_t type, size_t len) {
  // Where this record's data ends; names must end exactly there.
  size_t end = r.pos() + len;
  // In range because `parse_record` checked the length against what remains.
  auto bytes = r.bytes(len);
  switch (type) {
    case kTypeA: {
      if (len != 4) return Error("A record data is not 4 bytes");
      AData a;
      std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
      r.skip(len);
      return RData(a);
    }
    case kTypeAaaa: {
      if (len != 16) return Error("AAAA record data is not 16 bytes");
      AaaaData a;
      std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
      r.skip(len);
      return RData(a);
    }
    case kTypePtr: {
      // The name is read from the whole packet, so it may point at names before this record.
      auto n = r.name();
      if (!n) return std::move(n).error();
      if (r.pos() != end) return Error("PTR name does not fill its record data");
      return RData(PtrData{std::move(*n)});
    }
    case kTypeSrv: {
      SrvData s;
      // Three 16-bit fields plus at least a root byte. Together with the length check in
      // `parse_record`, this guarantees that the three unchecked dereferences below succeed.
      if (len < 7) return Error("SRV record data too short");
      s.priority = *r.u16("SRV priority");
      s.weight = *r.u16("SRV weight");
      s.port = *r.u16("SRV port");
      auto n = r.name();
      if (!n) return std::move(n).error();
      if (r.pos() != end) return Error("SRV target does not fill its record data");
      s.target = std::move(*n);
      return RData(std::move(s));
    }
    case kTypeTxt: {
      TxtData t;
      size_t i = 0;
      // Zero-length strings are kept; empty data gives no strings at all.
      while (i < len) {
        size_t n = bytes[i];
        if (i + 1 + n > len) return Error("TXT string runs past its record data");
        t.strings.emplace_back(reinterpret_cast<const char*>(bytes.data() + i + 1), n);
        i += 1 + n;
      }
      r.skip(len);
      return RData(std::move(t));
    }
    default:
      r.skip(len);
      return RData(RawData{{bytes.begin(), bytes.end()}});
  }
}

Result<Record> parse_record(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return std::move(name).error();
  rec.name = std::move(*name);
  auto type = r.u16("record type");
  if (!type) return std::move(type).error();
  auto cls = r.u16("record class");
  if (!cls) return std::move(cls).error();
  auto ttl = r.u32("record TTL");
  if (!ttl) return std::move(ttl).error();
  auto len = r.u16("record data length");
  if (!len) return std::move(len).error();
  // Checked before `parse_rdata`, which relies on it for `bytes` and `skip`.
  if (*len > r.remaining()) return Error("record data runs past the end");
  rec.type = *type;
  // In mDNS the top bit of the class is the cache-flush flag, not part of the class.
  rec.rclass = *cls & 0x7FFF;
  rec.cache_flush = (*cls & 0x8000) != 0;
  rec.ttl = *ttl;
  auto data = parse_rdata(r, *type, *len);
  if (!data) return std::move(data).error();
  rec.data = std::move(*data);
  return rec;
}

Status parse_records(Reader& r, uint16_t count, std::vector<Record>& out, const char* section) {
  // Refuses impossible counts before reserving: 100 records need at least 1100 bytes.
  if (size_t{count} * kMinRecord > r.remaining()) return Error::format("{} count larger than the packet", section);
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    auto rec = parse_record(r);
    // The context names the section and the record's index.
    if (!rec) return std::move(rec).error().context(fmt::format("{} record {}", section, i));
    out.push_back(std::move(*rec));
  }
  return {};
}

// Keys of `suffixes_` are name suffixes in a case-folded, length-prefixed form; values are their
// offsets in the output.
class Writer {
 public:
  const std::vector<uint8_t>& bytes() const { return out_; }
  size_t size() const { return out_.size(); }

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Overwrites two bytes already written; used to patch a record's data length.
  void put_u16_at(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void raw(std::span<const uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // Writes a name, pointing at an earlier copy of its longest known suffix.
  Status name(const Name& n) {
    // Checks the uncompressed length first, before anything is written.
    if (n.wire_length() > kMaxNameWire) return Error::format("name {} longer than 255 bytes", n.text());
    // Tries suffixes from the whole name down; the first one already written becomes a pointer and
    // ends the name. Writing "b.local." after "a.local." gives the label "b" and then a pointer to
    // "local".
    for (size_t i = 0; i < n.labels.size(); ++i) {
      std::string key = suffix_key(n, i);
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<uint16_t>(0xC000 | it->second));
        return {};
      }
      const auto& label = n.labels[i];
      // Empty labels are refused because a zero length byte would end the name early.
      if (label.empty() || label.size() > kMaxLabel) return Error::format("label of {} bytes in {}", label.size(), n.text());
      // Only offsets below 0x4000 are recorded, since a pointer has 14 bits for the offset.
      if (size() < 0x4000) suffixes_.emplace(std::move(key), size());
      u8(static_cast<uint8_t>(label.size()));
      raw(label);
    }
    u8(0);
    return {};
  }

 private:
  // The length byte before each label keeps "a.bc" and "ab.c" apart; lowercasing lets names
  // differing in case share a pointer.
  static std::string suffix_key(const Name& n, size_t from) {
    std::string key;
    for (size_t i = from; i < n.labels.size(); ++i) {
      key += static_cast<char>(n.labels[i].size());
      for (char c : n.labels[i]) key += ascii_lower(c);
    }
    return key;
  }

  std::vector<uint8_t> out_;
  std::map<std::string, size_t> suffixes_;
};

Status write_rdata(Writer& w, const RData& data) {
  struct Visit {
    Writer& w;
    Status operator()(const AData& a) { w.raw(a.bytes); return {}; }
    Status operator()(const AaaaData& a) { w.raw(a.bytes); return {}; }
    Status operator()(const PtrData& p) { return w.name(p.target); }
    Status operator()(const SrvData& s) {
      w.u16(s.priority);
      w.u16(s.weight);
      w.u16(s.port);
      return w.name(s.target);
    }
    Status operator()(const TxtData& t) {
      for (const auto& s : t.strings) {
        if (s.size() > 255) return Error::format("TXT string of {} bytes", s.size());
        w.u8(static_cast<uint8_t>(s.size()));
        w.raw(s);
      }
      return {};
    }
    Status operator()(const RawData& r) { w.raw(r.bytes); return {}; }
  };
  // Dispatches on the variant's alternative; only names and TXT strings can fail.
  return std::visit(Visit{w}, data);
}

Status write_record(Writer& w, const Record& r) {
  if (auto s = w.name(r.name); !s) return s;
  w.u16(r.type);
  w.u16(static_cast<uint16_t>((r.rclass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
  w.u32(r.ttl);
  // Writes a zero placeholder for the data length and patches it once the data is written.
  size_t len_at = w.size();
  w.u16(0);
  if (auto s = write_rdata(w, r.data); !s) return s;
  // The bytes written since the placeholder, minus the placeholder itself.
  size_t len = w.size() - len_at - 2;
  if (len > 0xFFFF) return Error("record data longer than 65535 bytes");
  w.put_u16_at(len_at, static_cast<uint16_t>(len));
  return {};
}

}  // namespace

// "desk.local." and "desk.local" give the same labels. "" and "." give the root with no labels,
// and "a..b" fails on its empty label.
Result<Name> Name::from_text(std::string_view dotted) {
  Name n;
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  if (dotted.empty()) return n;
  size_t start = 0;
  for (;;) {
    size_t dot = dotted.find('.', start);
    std::string_view label = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return Error::format("empty label in \"{}\"", dotted);
    if (label.size() > kMaxLabel) return Error::format("label of {} bytes in \"{}\"", label.size(), dotted);
    n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n.wire_length() > kMaxNameWire) return Error::format("name longer than 255 bytes: \"{}\"", dotted);
  return n;
}

std::string Name::text() const {
  std::string out;
  for (const auto& l : labels) {
    out += l;
    out += '.';
  }
  // The root, with no labels, prints as ".".
  return out.empty() ? "." : out;
}

size_t Name::wire_length() const {
  // The root byte.
  size_t n = 1;
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

bool Name::operator==(const Name& other) const {
  return labels.size() == other.labels.size() &&
         std::equal(labels.begin(), labels.end(), other.labels.begin(), label_equal);
}

Result<Message> parse_message(std::span<const uint8_t> packet) {
  Reader r(packet);
  // With 12 bytes present, the six header reads below cannot fail, so they are dereferenced
  // unchecked.
  if (packet.size() < 12) return Error("truncated header");
  Message m;
  m.id = *r.u16("id");
  m.flags = *r.u16("flags");
  uint16_t qd = *r.u16("question count");
  uint16_t an = *r.u16("answer count");
  uint16_t ns = *r.u16("authority count");
  uint16_t ar = *r.u16("additional count");

  // Each question needs at least a root byte plus type and class.
  if (size_t{qd} * kMinQuestion > r.remaining()) return Error("question count larger than the packet");
  m.questions.reserve(qd);
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return std::move(name).error().context(fmt::format("question {}", i));
    auto type = r.u16("question type");
    if (!type) return std::move(type).error();
    auto cls = r.u16("question class");
    if (!cls) return std::move(cls).error();
    q.name = std::move(*name);
    q.type = *type;
    q.qclass = *cls & 0x7FFF;
    // The top bit of the question class asks for a unicast reply.
    q.unicast_response = (*cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  if (auto s = parse_records(r, an, m.answers, "answer"); !s) return std::move(s).error();
  if (auto s = parse_records(r, ns, m.authorities, "authority"); !s) return std::move(s).error();
  if (auto s = parse_records(r, ar, m.additionals, "additional"); !s) return std::move(s).error();
  return m;
}

std::vector<uint8_t> encode_rdata(const RData& data) {
  Writer w;  // a fresh writer knows no earlier name to point at
  (void)write_rdata(w, data);
  return w.bytes();
}

Result<std::vector<uint8_t>> encode_message(const Message& m) {
  // Each count must fit the header's 16-bit field.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return Error("too many entries for one message");
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<uint16_t>(m.questions.size()));
  w.u16(static_cast<uint16_t>(m.answers.size()));
  w.u16(static_cast<uint16_t>(m.authorities.size()));
  w.u16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto s = w.name(q.name); !s) return std::move(s).error();
    w.u16(q.type);
    w.u16(static_cast<uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  // Answers, authorities, then additionals, matching the order of the header counts.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto s = write_record(w, r); !s) return std::move(s).error();
  return w.bytes();
}

}  // namespace ks::dns
