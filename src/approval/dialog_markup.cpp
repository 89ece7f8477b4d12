#include "approval/dialog_markup.hpp"

namespace ks {

std::string kdialog_plain_text(std::string_view text) {
  std::string out = "<qt>";
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  out += "</qt>";
  return out;
}

}  // namespace ks
