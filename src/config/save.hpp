#pragma once

#include <filesystem>

namespace ks::config {

// The sibling a save writes first: the extension replaced by "json.tmp"
// (config.json -> config.json.tmp, cfg -> cfg.json.tmp, settings.conf -> settings.json.tmp).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace ks::config
