#pragma once
// Characters, key names and modifier names to Linux input key codes, for a US
// keyboard layout. Shared by every injecting backend.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks {

using KeyCode = std::uint16_t;

inline constexpr KeyCode kKeyLeftShift = 42;

// The unshifted key of a one-character text; no case folding.
std::optional<KeyCode> base_key_code(std::string_view text);
// The key for one character of typed text, and whether it needs Shift.
std::optional<std::pair<KeyCode, bool>> char_key_code(char32_t c);
// A key named in a combination ("enter", "f5", "a", ...), any ASCII case.
std::optional<KeyCode> parse_key_name(std::string_view name);
std::optional<KeyCode> modifier_key_code(std::string_view name);
// The known modifiers in order, duplicates kept, unknown names dropped.
std::vector<KeyCode> modifier_codes(const std::vector<std::string>& names);

// Splits UTF-8 text into code points; a malformed byte becomes U+FFFD.
std::vector<char32_t> utf8_code_points(std::string_view text);

}  // namespace ks
