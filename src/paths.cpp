/*
 * Finds the user's home and XDG folders from the environment, falling back to the password
 * database for the home.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ks {

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  // A relative or empty value is ignored. With HOME=/home/a and the variable unset, a fallback of
  // ".config" gives /home/a/.config.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

}  // namespace ks
