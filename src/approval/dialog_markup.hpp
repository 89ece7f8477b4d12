#pragma once
// kdialog renders its text as rich text when it looks like HTML, so a phone's name could
// otherwise draw something else than itself in the prompt.

#include <string>
#include <string_view>

namespace ks {

// The text as explicit rich text with every character escaped and line breaks kept.
std::string kdialog_plain_text(std::string_view text);

}  // namespace ks
