// Any packet either fails to parse or parses into a message that encodes,
// and whose encoding parses back to the same message; nothing crashes on the way.
#include <cstdint>
#include <cstdlib>

#include "discovery/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = ks::dns::parse_message({data, size});
  if (!parsed) return 0;
  auto bytes = ks::dns::encode_message(*parsed);
  if (!bytes) std::abort();
  auto again = ks::dns::parse_message(*bytes);
  if (!again || again->questions != parsed->questions || again->answers != parsed->answers ||
      again->authorities != parsed->authorities || again->additionals != parsed->additionals)
    std::abort();
  return 0;
}
