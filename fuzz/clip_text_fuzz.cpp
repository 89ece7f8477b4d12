// Texts from the phone and from helper programs pass through these two on
// their way into messages and logs: whatever the bytes, the result must be
// valid UTF-8, and a quoted text must hold no raw control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linux/process.hpp"
#include "quote.hpp"
#include "utf8.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  return ks::lossy_utf8(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string fixed = ks::lossy_utf8(in);
  if (valid_utf8(in) && fixed != in) std::abort();
  if (ks::lossy_utf8(fixed) != fixed) std::abort();

  std::string q = ks::quote_text(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (unsigned char c : q)
    if (c < 0x20 || c == 0x7f) std::abort();
  if (ks::lossy_utf8(q) != q) std::abort();
  return 0;
}
