#include <gtest/gtest.h>

#include "pairing_page/url.hpp"

namespace ks::pairing_page {
namespace {

// The NUL case builds its input with an explicit length of 3, because a plain literal would end at
// the zero byte and the test would never see it.
TEST(PercentEncode, Examples) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Lab's PC", "Lab%27s%20PC"},
      {"Caf\xC3\xA9", "Caf%C3%A9"},
      {"a&b=c", "a%26b%3Dc"},
      {"A-Z.b_c~9", "A-Z.b_c~9"},
      {"", ""},
      {std::string("a\0b", 3), "a%00b"},
      {"\xFF/+?#%", "%FF%2F%2B%3F%23%25"},
      {"\x7F~\x80", "%7F~%80"},
  };
  // Streaming `c.in` makes a failing case name its own input.
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// The port cases cover both ends of uint16_t, 0 and 65535, and an empty name still yields `name=`
// with nothing after it.
TEST(PairingUrl, Examples) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string name, pin, url;
  } cases[] = {
      {"192.168.1.20", 1978, "Lab's PC", "0427",
       "tovalink://pair?v=1&host=192.168.1.20&port=1978&name=Lab%27s%20PC&pin=0427"},
      {"10.0.0.5", 65535, "", "9999", "tovalink://pair?v=1&host=10.0.0.5&port=65535&name=&pin=9999"},
      {"127.0.0.1", 0, "a&b", "0000", "tovalink://pair?v=1&host=127.0.0.1&port=0&name=a%26b&pin=0000"},
      // Host and PIN go in as they are, reserved characters and all.
      {"h&x=1", 7, "n", "1#2", "tovalink://pair?v=1&host=h&x=1&port=7&name=n&pin=1#2"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_pairing_url(c.host, c.port, c.name, c.pin), c.url);
}

}  // namespace
}  // namespace ks::pairing_page
