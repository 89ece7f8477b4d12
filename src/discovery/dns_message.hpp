#pragma once
// A small DNS message codec for multicast DNS: the header, questions and the
// record types a DNS-SD responder speaks (A, AAAA, PTR, SRV, TXT); any other
// type is kept as raw bytes. Parsing checks every length against the packet
// and follows compression pointers only backwards, so hostile input ends in
// an error, never in a loop or a read out of bounds.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace ks::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kOpcodeMask = 0x7800;
inline constexpr uint16_t kRcodeMask = 0x000f;

inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxNameWire = 255;

// A domain name as its labels, the root left out. Labels are raw bytes
// (instance names may hold blanks, dots or UTF-8).
struct Name {
  std::vector<std::string> labels;

  // Splits a dotted name ("desk.local." or "desk.local") at its dots; no escapes.
  static Result<Name> from_text(std::string_view dotted);
  // The dotted form with a trailing dot.
  std::string text() const;
  // The bytes on the wire without compression, the root byte included.
  size_t wire_length() const;
  // Names compare without regard to ASCII case, as DNS does.
  bool operator==(const Name& other) const;
};

struct AData {
  std::array<uint8_t, 4> bytes{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const AaaaData&) const = default;
};
struct PtrData {
  Name target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const TxtData&) const = default;
};
struct RawData {
  std::vector<uint8_t> bytes;
  bool operator==(const RawData&) const = default;
};
using RData = std::variant<AData, AaaaData, PtrData, SrvData, TxtData, RawData>;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t qclass = kClassIn;
  bool unicast_response = false;  // the top bit of the class in mDNS
  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t rclass = kClassIn;
  bool cache_flush = false;  // the top bit of the class in mDNS
  uint32_t ttl = 0;
  RData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

Result<Message> parse_message(std::span<const uint8_t> packet);

// A record's data as on the wire, names uncompressed: what probes are compared by.
std::vector<uint8_t> encode_rdata(const RData& data);

// Encodes with name compression in owner names, PTR targets and SRV targets.
// Fails only on a name or TXT string too long for the wire.
Result<std::vector<uint8_t>> encode_message(const Message& message);

}  // namespace ks::dns
