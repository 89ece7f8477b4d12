#pragma once
// Reading one HTTP request of the pairing page: the request line, the headers that
// matter and the form body of POST /forget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks::pairing_page {

// Method and path of the request line; a missing piece is empty.
struct RequestLine {
  std::string_view method;
  std::string_view path;
};
RequestLine request_line(std::string_view request);

// A header line named `name` (any letter case) directly followed by ":".
bool has_header(std::string_view request, std::string_view name);
// The value of the only Host header, without surrounding blanks; none when absent or repeated.
std::optional<std::string_view> host_header(std::string_view request);
// Host is 127.0.0.1 or localhost with the page's port: what the page's own address gives.
// Anything else may be a page of another site that rebound its name to 127.0.0.1.
bool is_own_host(std::string_view request, std::uint16_t page_port);

// The decoded value of the first "id=" pair of the body; none when there is none.
std::optional<std::string> form_id(std::string_view request);
// Form-field decoding: "+" is a blank, %XX a byte, a stray "%" stays; invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view value);

}  // namespace ks::pairing_page
