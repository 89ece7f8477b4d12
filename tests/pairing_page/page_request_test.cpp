/*
 * Table-driven tests for the page's request helpers: HTML and script-string escaping, the page
 * port chosen from the WebSocket port, request-line splitting, header lookup, the Host check and
 * decoding of the form's id. Every case is a whole request or string, and the failing input is
 * printed beside each mismatch.
 */
#include <gtest/gtest.h>

#include "pairing_page/escape.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/request.hpp"

namespace ks::pairing_page {
namespace {

TEST(Escape, Html) {
  // Only HTML-special characters change. An ampersand is escaped even when it already starts an
  // entity, and UTF-8 bytes pass through untouched.
  EXPECT_EQ(html_escape("Lab's <b>"), "Lab&#39;s &lt;b&gt;");
  EXPECT_EQ(html_escape("a&amp;\"b\""), "a&amp;amp;&quot;b&quot;");
  EXPECT_EQ(html_escape("Caf\xC3\xA9 plain"), "Caf\xC3\xA9 plain");
}

TEST(Escape, ScriptString) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Lab's <b>", "Lab\\'s <b>"},
      {"back\\slash \"q\"", "back\\\\slash \\\"q\\\""},
      {"a\nb\rc\td", "a\\nb\\rc\\u0009d"},
      {std::string("\x01\x1F\0", 3), "\\u0001\\u001F\\u0000"},
      {"x\u2028y\u2029z", "x\\u2028y\\u2029z"},
      {"\u00e9\u2027\u202A \x7F", "\u00e9\u2027\u202A \x7F"},
      {"</script>", "</script>"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_escape(c.in), c.out) << c.in;
}

TEST(PagePort, FollowsTheWebSocketPort) {
  // The page port is the WebSocket port plus one, except at 65535, where there is no port above,
  // so it is 65534.
  EXPECT_EQ(page_port_for(1978), 1979);
  EXPECT_EQ(page_port_for(0), 1);
  EXPECT_EQ(page_port_for(65534), 65535);
  EXPECT_EQ(page_port_for(65535), 65534);
}

// The line is split at single spaces. A doubled space leaves the path empty, a line with no space
// gives only the method, and a query stays part of the path.
TEST(RequestLine, SplitAtSingleBlanks) {
  struct Case {
    std::string request, method, path;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/"},
      {"POST /forget HTTP/1.1\r\n", "POST", "/forget"},
      {"POST /forget", "POST", "/forget"},
      {"POST  /forget HTTP/1.1", "POST", ""},
      {"GET", "GET", ""},
      {"", "", ""},
      {"POST /forget?x HTTP/1.1", "POST", "/forget?x"},
  };
  for (const auto& c : cases) {
    auto line = request_line(c.request);
    EXPECT_EQ(line.method, c.method) << c.request;
    EXPECT_EQ(line.path, c.path) << c.request;
  }
}

// The name matches case-insensitively only at the start of a header line, ending directly at the
// colon, and only before the blank line. The request line itself and values containing the name
// never match.
TEST(Headers, LocalHeaderNeedsTheNameDirectlyBeforeTheColon) {
  struct Case {
    std::string request;
    bool has;
  } cases[] = {
      {"POST /forget HTTP/1.1\r\nX-Kestrown-Local: 1\r\n\r\nid=a", true},
      {"POST /forget HTTP/1.1\r\nx-kestrown-local:\r\n\r\nid=a", true},
      {"POST /forget HTTP/1.1\r\nHost: h\r\nX-KESTROWN-LOCAL:1", true},
      {"POST /forget HTTP/1.1\r\nX-Kestrown-Local : 1\r\n\r\nid=a", false},
      {"POST /forget HTTP/1.1\r\n\r\nX-Kestrown-Local: 1", false},
      {"POST /forget HTTP/1.1\r\nX-Kestrown-Localx: 1\r\n\r\n", false},
      {"POST /forget HTTP/1.1\r\nFoo: X-Kestrown-Local: 1\r\n\r\n", false},
      {"X-Kestrown-Local: 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_header(c.request, "x-kestrown-local"), c.has) << c.request;
}

TEST(Headers, OnlyThePagesOwnHostIsAnswered) {
  struct Case {
    std::string headers;
    bool own;
  } cases[] = {
      {"Host: 127.0.0.1:1979", true},
      {"host:localhost:1979", true},
      {"HOST:  LocalHost:1979 ", true},
      {"Host: 127.0.0.1:1978", false},
      {"Host: 127.0.0.1", false},
      {"Host: evil.example:1979", false},
      {"Host: 127.0.0.1:1979.evil.example", false},
      {"Host: 127.0.0.1:1979\r\nHost: evil.example", false},
      {"X-Host: 127.0.0.1:1979", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string request = "GET / HTTP/1.1\r\n" + c.headers + "\r\n\r\n";
    EXPECT_EQ(is_own_host(request, 1979), c.own) << c.headers;
  }
  // A Host line after the blank line is body, not a header.
  EXPECT_FALSE(is_own_host("GET / HTTP/1.1\r\n\r\nHost: 127.0.0.1:1979", 1979)) << "a Host line in the body";
}

// Values are percent-decoded with + as a space. A malformed escape is kept literally, and bytes
// that are not valid UTF-8 become U+FFFD. The first `id=` pair wins, a bare `id` without `=` is
// passed over, and only the first `=` splits key from value.
TEST(FormBody, IdDecoding) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  } cases[] = {
      {"id=%41bc", "Abc"},
      {"id=a+b", "a b"},
      {"id=100%25", "100%"},
      {"id=50%", "50%"},
      {"id=%zz1", "%zz1"},
      {"id=%4", "%4"},
      {"id=%e2%82%ac", "\u20AC"},
      {"id=%FF", "\uFFFD"},
      {"x=1&id=abc", "abc"},
      {"id", std::nullopt},
      {"id=", ""},
      {"xid=abc", std::nullopt},
      {"id=a&id=b", "a"},
      {"id&id=b", "b"},
      {"id=a=b", "a=b"},
      {"id=a\r\n\r\nid=b", "a"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string request = "POST /forget HTTP/1.1\r\nx-kestrown-local: 1\r\n\r\n" + c.body;
    EXPECT_EQ(form_id(request), c.id) << c.body;
  }
  // Without a blank line there is no body, so there is no id even though `id=a` follows the
  // headers.
  EXPECT_EQ(form_id("POST /forget HTTP/1.1\r\nx-kestrown-local: 1\r\nid=a"), std::nullopt) << "no body at all";
}

}  // namespace
}  // namespace ks::pairing_page
