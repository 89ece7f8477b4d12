#pragma once
// The token with which the portal may restore an earlier input grant without a dialog.

#include <filesystem>
#include <optional>
#include <string>

namespace ks {

// "portal-token" in the Kestrown configuration folder; none without a configuration directory.
std::optional<std::filesystem::path> restore_token_path();
// The stored token trimmed of white space; none when missing, unreadable or blank.
std::optional<std::string> read_restore_token();
// Replaces the stored token, readable by its owner only; a failure is only logged.
void store_restore_token(const std::string& token);

}  // namespace ks
