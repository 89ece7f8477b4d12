#pragma once
// The desktop family the session runs, for the welcome message.

#include <string>
#include <string_view>

namespace ks {

// "gnome", "kde", "xfce", "cinnamon", "mate" or "" when none is recognised.
std::string desktop_family(std::string_view current_desktop);

// desktop_family of XDG_CURRENT_DESKTOP, read afresh on every call.
std::string detect_desktop();

}  // namespace ks
