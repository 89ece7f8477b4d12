#pragma once
// The quoted form of a text in error messages: between double quotes, with
// backslash escapes for quotes, backslashes and unprintable characters, so a
// text from the phone cannot make a message look like something else. A long
// text is cut after 128 characters and ends in "…" inside the quotes.

#include <string>
#include <string_view>

namespace ks {

inline constexpr std::size_t kQuotedChars = 128;

std::string quote_text(std::string_view text);

// The first kQuotedChars characters of `text`; `cut` tells whether anything was left out.
std::string_view quoted_part(std::string_view text, bool& cut);

}  // namespace ks
