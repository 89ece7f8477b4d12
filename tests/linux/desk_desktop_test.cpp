/*
 * Checks how a desktop family is read from an XDG_CURRENT_DESKTOP value and from the environment.
 */
#include "linux/desktop.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ks {
namespace {

// Matching ignores case and counts substrings, so kdevelop is kde and animate is mate. The
// colon-separated parts are tried in order, so MATE:GNOME is mate and Budgie:GNOME is gnome. Empty
// parts are skipped, and unknown desktops give an empty string.
TEST(DesktopFamily, RecognisesPartsInOrderBySubstring) {
  const std::pair<const char*, const char*> cases[] = {
      {"ubuntu:GNOME", "gnome"}, {"Unity", "gnome"},       {"KDE", "kde"},
      {"plasma", "kde"},         {"X-Cinnamon", "cinnamon"}, {"MATE", "mate"},
      {"XFCE", "xfce"},          {"Budgie:GNOME", "gnome"}, {"sway", ""},
      {"Hyprland", ""},          {"", ""},                  {":::", ""},
      {"kdevelop", "kde"},       {"animate", "mate"},       {"MATE:GNOME", "mate"},
      {"foo::KDE", "kde"},       {"gnome-classic:GNOME", "gnome"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(desktop_family(value), want) << value;
}

// The variable is read on every call, so each setenv takes effect at once.
TEST(DetectDesktop, ReadsTheEnvironmentEachTime) {
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(detect_desktop(), "");
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  EXPECT_EQ(detect_desktop(), "kde");
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  EXPECT_EQ(detect_desktop(), "gnome");
  // Not valid text: treated as unset, although the bytes hold "kde".
  ::setenv("XDG_CURRENT_DESKTOP", "kde\xff", 1);
  EXPECT_EQ(detect_desktop(), "");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace ks
