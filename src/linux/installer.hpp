#pragma once
// Installing into the user's own account: a copy in ~/.local/bin and an autostart entry.

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

namespace ks {

// ~/.local/bin; "no home directory" without one.
Result<std::filesystem::path> bin_dir();
// True when the running executable is ~/.local/bin/kestrown-server, compared component by component
// once both paths are lexically normal (no links resolved).
bool is_installed_copy();
// Copies the running executable into bin_dir and writes the autostart entry; returns the copy's path.
Result<std::filesystem::path> install_self();
// Removes the autostart entry and the copy and says what it removed and what root's files are
// left; never fails.
Status uninstall_self();
// That message: one line of what was removed (or that nothing was), one of what is left, if any.
std::string uninstall_message(const std::vector<std::string>& removed, const std::vector<std::string>& left);

// The autostart entry that starts `installed` with the session; its Exec= quotes the path.
std::string autostart_entry(const std::filesystem::path& installed);

}  // namespace ks
