/*
 * Turns text into kdialog rich text: each line is HTML-escaped, lines are joined by <br>, and all
 * of it sits inside <qt>.
 */
#include "approval/dialog_markup.hpp"

#include "pairing_page/escape.hpp"

namespace ks {

std::string kdialog_plain_text(std::string_view text) {
  std::string out = "<qt>";
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    // With no newline left, npos as the length takes the rest of the text.
    out += pairing_page::html_escape(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += "<br>";
    start = nl + 1;
  }
  out += "</qt>";
  return out;
}

}  // namespace ks
