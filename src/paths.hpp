#pragma once
// The user's home, state and configuration folders.

#include <filesystem>
#include <optional>

namespace ks {

// HOME, else the user's entry in the password database.
std::optional<std::filesystem::path> home_dir();
// The folder an XDG variable names when it holds an absolute path, else `fallback` under the home.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback);

}  // namespace ks
