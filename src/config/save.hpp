#pragma once
// Writing config files. Every writer holds the file's FileLock from reading to rename, so
// two processes saving at once never share the temporary file or lose each other's changes.

#include <cstddef>
#include <filesystem>

#include "config/config.hpp"
#include "config/file_lock.hpp"
#include "error.hpp"

namespace ks::config {

// The largest config file that is read, or written.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

// The sibling a save writes first: the extension replaced by "json.tmp"
// (config.json -> config.json.tmp, cfg -> cfg.json.tmp, settings.conf -> settings.json.tmp).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// The file a save replaces: `path`, or the file at the end of its chain of symbolic links
// (which need not exist yet).
Result<std::filesystem::path> link_target(const std::filesystem::path& path);
// Creates the file's folder and takes its lock, waiting for another program at most kLockWait.
Result<FileLock> lock_for_saving(const std::filesystem::path& path);
// Writes the record through the temporary sibling of its link target and renames it into place; the
// caller holds the lock. A failure names what was being written and leaves no temporary file.
Status write_locked(const Config& cfg, const FileLock& lock);
// Replaces the trust list with the file's, which another process may have changed; a missing
// file leaves it as it is. The caller holds the lock.
Status refresh_trusted(Config& cfg, const FileLock& lock);

}  // namespace ks::config
