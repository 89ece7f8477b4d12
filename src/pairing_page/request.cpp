/*
 * Reads one raw HTTP request held in a single string, mostly through views into it. The header
 * section is everything before the first blank line. for_each_header walks the lines after the
 * request line and hands each name and value to a callback. has_header and host_header use that
 * walk with an ASCII case-insensitive name comparison, and is_own_host builds on host_header.
 * form_id scans the body for an id pair, and form_decode turns its value into UTF-8 text.
 */
#include "pairing_page/request.hpp"

#include <fmt/format.h>

#include "linux/process.hpp"
#include "utf8.hpp"

namespace ks::pairing_page {

namespace {

std::string_view header_section(std::string_view request) {
  // With no blank line, find returns npos and the whole request counts as headers, so a cut-off
  // read still has its headers examined.
  return request.substr(0, request.find("\r\n\r\n"));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; every other byte must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Calls `f(name, value)` for every header line after the request line.
template <class F>
void for_each_header(std::string_view request, F f) {
  std::string_view rest = header_section(request);
  size_t eol = rest.find("\r\n");
  // A request of one line has no headers.
  if (eol == std::string_view::npos) return;
  rest.remove_prefix(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    size_t colon = line.find(':');
    // Lines without a colon are skipped. The name is not trimmed, so "Host :" never matches
    // "host"; the value keeps its blanks for the caller to trim.
    if (colon != std::string_view::npos) f(line.substr(0, colon), line.substr(colon + 1));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestLine request_line(std::string_view request) {
  std::string_view line = request.substr(0, request.find("\r\n"));
  size_t first = line.find(' ');
  // "GET" alone gives method "GET" and an empty path; "POST /forget HTTP/1.1" gives "POST" and
  // "/forget".
  if (first == std::string_view::npos) return {line, {}};
  std::string_view rest = line.substr(first + 1);
  return {line.substr(0, first), rest.substr(0, rest.find(' '))};
}

bool has_header(std::string_view request, std::string_view name) {
  bool found = false;
  for_each_header(request, [&](std::string_view n, std::string_view) { found = found || iequals(n, name); });
  return found;
}

std::optional<std::string_view> host_header(std::string_view request) {
  std::optional<std::string_view> host;
  int count = 0;
  for_each_header(request, [&](std::string_view n, std::string_view v) {
    if (iequals(n, "host")) {
      ++count;
      host = trim_blanks(v);
    }
  });
  // No Host header, or two or more, gives none, so is_own_host refuses such a request.
  if (count != 1) return std::nullopt;
  return host;
}

bool is_own_host(std::string_view request, std::uint16_t page_port) {
  auto host = host_header(request);
  if (!host) return false;
  // The port must match exactly: for page port 8081, "LOCALHOST:8081" passes, but "localhost" and
  // "[::1]:8081" do not.
  return iequals(*host, fmt::format("127.0.0.1:{}", page_port)) || iequals(*host, fmt::format("localhost:{}", page_port));
}

std::optional<std::string> form_id(std::string_view request) {
  size_t start = request.find("\r\n\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view body = request.substr(start + 4);
  // Anything after a further blank line is not part of the form.
  body = body.substr(0, body.find("\r\n\r\n"));
  while (true) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    // The name is compared exactly and undecoded, and the first match wins: "x=1&id=ab%20c" gives
    // "ab c".
    if (eq != std::string_view::npos && pair.substr(0, eq) == "id") return form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    body.remove_prefix(amp + 1);
  }
}

std::string form_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Decoded bytes may form any sequence, so lossy_utf8 is applied last.
  return lossy_utf8(bytes);
}

}  // namespace ks::pairing_page
