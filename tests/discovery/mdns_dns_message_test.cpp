/*
 * Exercises the DNS message codec. A response holding every modelled record type is encoded and
 * parsed back unchanged, and name compression is checked. Names must compare without case and
 * respect the label and total length limits. Hand-built raw packets check that parse_message
 * refuses malformed input, and that it follows chains of backward compression pointers. header and
 * cat assemble those packets byte by byte.
 */
#include "discovery/dns_message.hpp"

#include <gtest/gtest.h>

namespace ks::dns {
namespace {

// Dereferences from_text unchecked, so it is only given texts known to be valid names.
Name name(const char* text) { return *Name::from_text(text); }

// Includes a record of an unmodelled type next to every typed one, so round-tripping also covers
// the raw fallback.
Message sample() {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({name("_tovalink._tcp.local."), kTypePtr, kClassIn, true});
  m.answers.push_back({name("_tovalink._tcp.local."), kTypePtr, kClassIn, false, 4500,
                       PtrData{name("Desk (port 2000)._tovalink._tcp.local.")}});
  m.additionals.push_back({name("Desk (port 2000)._tovalink._tcp.local."), kTypeSrv, kClassIn, true, 120,
                           SrvData{0, 0, 2000, name("desk.local.")}});
  m.additionals.push_back({name("Desk (port 2000)._tovalink._tcp.local."), kTypeTxt, kClassIn, true, 4500,
                           TxtData{{"proto=1", "os=linux", "ver=0.1.0", "id=abc"}}});
  m.additionals.push_back({name("DESK.local."), kTypeA, kClassIn, true, 120, AData{{198, 51, 100, 1}}});
  m.additionals.push_back({name("desk.local."), kTypeAaaa, kClassIn, true, 120,
                           AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  // This type has no typed data here, so it is carried as RawData and must come back byte for
  // byte.
  m.additionals.push_back({name("desk.local."), 47, kClassIn, true, 120, RawData{{1, 2, 3}}});
  return m;
}

TEST(MdnsDnsMessage, RoundTripsEveryRecordTypeWithCompression) {
  Message m = sample();
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().full();
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->flags, m.flags);
  EXPECT_EQ(back->questions, m.questions);
  EXPECT_EQ(back->answers, m.answers);
  EXPECT_EQ(back->additionals, m.additionals);
  // The long instance name and "local" are written once and pointed at afterwards.
  std::string wire(bytes->begin(), bytes->end());
  // Equal first and last positions mean the text occurs once, so every later use became a
  // compression pointer.
  EXPECT_EQ(wire.find("Desk (port 2000)"), wire.rfind("Desk (port 2000)"));
  // "\x05" is the length byte in front of the five-letter label, which makes this search match a
  // label and not stray text.
  EXPECT_EQ(wire.find("\x05local"), wire.rfind("\x05local"));
  // The TXT strings keep their order and the unicast bit survives.
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_EQ(std::get<TxtData>(back->additionals[1].data).strings[3], "id=abc");
}

TEST(MdnsDnsMessage, NamesCompareWithoutCaseAndRefuseWhatDnsCannotCarry) {
  // A missing trailing dot and different letter case still give equal names.
  EXPECT_EQ(name("Desk.LOCAL."), name("desk.local"));
  EXPECT_FALSE(name("desk.local.") == name("desk2.local."));
  EXPECT_EQ(name("desk.local").text(), "desk.local.");
  EXPECT_FALSE(Name::from_text("a..local").ok());
  // A 64-byte label is one over the 63-byte label limit.
  EXPECT_FALSE(Name::from_text(std::string(64, 'x') + ".local").ok());
  std::string long_name;
  // Each label is legal, but five of them take 5 × 61 = 305 wire bytes plus the root, which is
  // past the 255-byte name limit.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_FALSE(Name::from_text(long_name).ok());
  Message m;
  // A 256-byte TXT string cannot fit its one-byte length prefix, so encoding must fail.
  m.answers.push_back({name("x.local"), kTypeTxt, kClassIn, false, 1, TxtData{{std::string(256, 'x')}}});
  EXPECT_FALSE(encode_message(m).ok());
}

// Builds a 12-byte header with zero ID and flags, then the question, answer, authority and
// additional counts, each big-endian. For example, header(0xFFFF) sets bytes 4 and 5 to 0xFF.
std::vector<uint8_t> header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
  return {0, 0, 0, 0, uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
          uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}
// Takes `a` by value, so each call returns a new packet and leaves the base header untouched.
std::vector<uint8_t> cat(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

TEST(MdnsDnsMessage, HostilePacketsAreRefused) {
  std::string label63(63, 'a');
  std::vector<uint8_t> too_long = header(1);
  // Four 63-byte labels take 4 × 64 = 256 bytes before the root, which is already past 255.
  for (int i = 0; i < 4; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), label63.begin(), label63.end());
  }
  // The root byte, then type 1 and class 1, so only the name's length can be at fault.
  too_long.insert(too_long.end(), {0, 0, 1, 0, 1});

  // A name whose pointers go backwards but revisit what they have read: 12: "a" then a
  // pointer to 12, which would loop forever if only "points backwards" were checked.
  std::vector<uint8_t> revisit = cat(header(1), {1, 'a', 0xC0, 12, 0, 1, 0, 1});

  // The record cases below use the layout: empty name, type, class, four TTL bytes, a two-byte
  // data length, then the data.
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"empty", {}},
      {"truncated header", {0, 0, 0, 0, 0, 1}},
      {"question count larger than the packet", header(0xFFFF)},
      {"huge answer count", cat(header(0, 0xFFFF), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"pointer to itself", cat(header(1), {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", cat(header(1), {0xC0, 14, 0, 0, 1, 0, 1})},
      {"pointers revisiting a label", revisit},
      {"pointer cut in half", cat(header(1), {0xC0})},
      {"label past the end", cat(header(1), {9, 'a', 'b'})},
      {"name without end", cat(header(1), {1, 'a'})},
      {"extended label type", cat(header(1), {0x41, 'a', 0, 0, 1, 0, 1})},
      {"name longer than 255 bytes", too_long},
      {"question without type", cat(header(1), {0, 0})},
      {"record data past the end", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1})},
      {"A record of 5 bytes", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5})},
      {"AAAA record of 4 bytes", cat(header(0, 1), {0, 0, 28, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"TXT string past its data", cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'})},
      {"PTR name running over its data", cat(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 2, 1, 'a', 0})},
      {"SRV too short", cat(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0})},
      {"missing additional", cat(header(0, 0, 0, 1), {})},
  };
  // Each case must be refused with an error, not read past the buffer or loop.
  for (const auto& c : cases) {
    auto parsed = parse_message(c.packet);
    EXPECT_FALSE(parsed.ok()) << c.what;
  }
}

// The header fills bytes 0 to 11. Each question here is 11 bytes, so the questions start at
// offsets 12, 23 and 34.
TEST(MdnsDnsMessage, FollowsChainsOfBackwardPointers) {
  // 12: "local", 23: "desk" + pointer to 12, 34: pointer to 23 (a pointer to a pointer).
  auto packet = cat(header(3), {5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1,
                                4, 'd', 'e', 's', 'k', 0xC0, 12, 0, 1, 0, 1,
                                0xC0, 23, 0, 1, 0, 1});
  // The third name is a pointer to 23, where "desk" is followed by a pointer to 12. Both hops go
  // backwards, so the chain is accepted.
  auto parsed = parse_message(packet);
  ASSERT_TRUE(parsed.ok()) << parsed.error().full();
  EXPECT_EQ(parsed->questions[0].name, name("local"));
  EXPECT_EQ(parsed->questions[1].name, name("desk.local"));
  EXPECT_EQ(parsed->questions[2].name, name("desk.local"));
}

}  // namespace
}  // namespace ks::dns
