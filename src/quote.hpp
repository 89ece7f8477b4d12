#pragma once
// The quoted form of a text in error messages: between double quotes, with
// backslash escapes for quotes, backslashes and unprintable characters, so a
// text from the phone cannot make a message look like something else.

#include <string>
#include <string_view>

namespace ks {

std::string quote_text(std::string_view text);

}  // namespace ks
