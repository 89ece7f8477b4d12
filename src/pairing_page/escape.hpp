#pragma once
// Escaping for the text that the pairing page puts into HTML and into script strings.

#include <string>
#include <string_view>

namespace ks::pairing_page {

// & < > " ' as entities ("&" first, so the entities are not escaped again).
std::string html_escape(std::string_view text);
// Fit for the inside of a single-quoted JavaScript string literal.
std::string js_string_escape(std::string_view text);

}  // namespace ks::pairing_page
