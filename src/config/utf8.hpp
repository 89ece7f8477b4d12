#pragma once
// UTF-8 checks for text that comes from files and the system.

#include <string>
#include <string_view>

namespace ks::config {

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t utf8_valid_prefix(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }
// `bytes` with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ks::config
