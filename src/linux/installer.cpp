/*
 * Installs the running executable into the user's ~/.local/bin with an autostart entry that starts
 * it with --serve, and removes both again. install_self finds the running binary through
 * /proc/self/exe and copies it beside the destination before renaming it in, unless it already
 * runs from there. It then writes the desktop entry, whose Exec line quotes the path through
 * exec_argument. uninstall_self removes only what this user owns and reports the permission step's
 * root files as left. Paths are compared lexically, so links are never resolved.
 */
#include "linux/installer.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "linux/permission_step.hpp"
#include "logging/log.hpp"
#include "paths.hpp"

namespace ks {
namespace {

namespace fs = std::filesystem;
// The copy's file name inside bin_dir; is_installed_copy, install_self and uninstall_self all
// build the same path from it.
constexpr const char* kExeName = "kestrown-server";

// /proc/self/exe names the binary this process was started from; a failed read becomes an OS error
// with its code.
Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::os(ec.value());
  return exe;
}

// Component by component once "." and ".." are folded away (HOME=/x/./ names /x), without resolving links.
bool same_path(const fs::path& a, const fs::path& b) {
  const fs::path na = a.lexically_normal(), nb = b.lexically_normal();
  // Path iterators give one element per component, so /home/u/./.local/bin/x and
  // /home/u/.local/bin/x compare equal, while a symlink to the same file does not.
  return std::equal(na.begin(), na.end(), nb.begin(), nb.end());
}

// The Desktop Entry form of one Exec argument: quoted, with ", `, $ and \ escaped and % doubled,
// then the string escapes of the file itself (a backslash doubled again, line breaks as \n).
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // The second pass runs over the already quoted text, so a backslash added by the first pass is
  // doubled again: a"b%c becomes "a\"b%%c" and then "a\\"b%%c".
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Status write_file(const fs::path& path, const std::string& text) {
  // "w" creates or truncates the file; the glibc "e" flag sets close-on-exec so spawned children
  // do not inherit it.
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return Error::os(errno);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is taken right after fwrite, before fclose can change it; a close failure is reported
  // only when the write itself succeeded, so the first error wins.
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Error::os(err);
  return {};
}

}  // namespace

Result<fs::path> bin_dir() {
  auto home = home_dir();
  if (!home) return Error("no home directory");
  return *home / ".local/bin";
}

// Any failure to find the home directory or read the executable link counts as not installed.
bool is_installed_copy() {
  auto dir = bin_dir();
  auto exe = running_executable();
  return dir && exe && same_path(*exe, *dir / kExeName);
}

std::string autostart_entry(const fs::path& installed) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrown Server\n"
         "Comment=Lets a paired phone act as this computer's trackpad and keyboard\n"
         "Exec=" + exec_argument(installed.string()) + " --serve\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<fs::path> install_self() {
  auto dir = bin_dir();
  if (!dir) return std::move(dir).error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Error::os(ec.value()).context(fmt::format("creating {}", dir->string()));
  fs::path dest = *dir / kExeName;
  auto exe = running_executable();
  if (!exe) return std::move(exe).error();
  // Already running as the destination skips the copy and chmod, but the autostart entry below is
  // still rewritten.
  if (!same_path(*exe, dest)) {
    // Copy beside the destination and rename, so a running installed copy is never overwritten in place.
    fs::path tmp = dest;
    tmp += ".new";
    // overwrite_existing lets a .new file already lying there be replaced instead of failing.
    fs::copy_file(*exe, tmp, fs::copy_options::overwrite_existing, ec);
    // Within one directory the rename replaces dest in a single step; a process running the old
    // file keeps its open inode.
    if (!ec) fs::rename(tmp, dest, ec);
    if (ec) {
      std::error_code ignored;  // what cannot be removed stays; the copy's error is the one to report
      fs::remove(tmp, ignored);
      return Error::os(ec.value()).context(fmt::format("copying to {}", dest.string()));
    }
    // 0755 makes the copy executable by everyone, whatever mode copy_file gave it.
    if (::chmod(dest.c_str(), 0755) != 0) return Error::os(errno);
  }
  auto home = home_dir();
  if (!home) return Error("no home directory");
  fs::path autostart = *home / ".config/autostart";
  fs::create_directories(autostart, ec);
  if (ec) return Error::os(ec.value());
  // The entry always points at dest, never at the executable that is running now.
  if (auto w = write_file(autostart / "kestrown-server.desktop", autostart_entry(dest)); !w) return std::move(w).error();
  return dest;
}

// With one path left, the second line reads "Left in place: P; delete it with sudo if you want it
// gone."
std::string uninstall_message(const std::vector<std::string>& removed, const std::vector<std::string>& left) {
  std::string out = removed.empty() ? "Nothing to remove: Kestrown is not installed for this user.\n"
                                    : fmt::format("Kestrown removed: {}.\n", fmt::join(removed, ", "));
  if (!left.empty())
    out += fmt::format("Left in place: {}; delete {} with sudo if you want {} gone.\n", fmt::join(left, ", "),
                       left.size() == 1 ? "it" : "them", left.size() == 1 ? "it" : "them");
  return out;
}

Status uninstall_self() {
  std::vector<std::string> removed;
  auto remove = [&](const fs::path& p) {
    std::error_code ec;
    // fs::remove gives false both for a missing file and on error; either way the path is simply
    // not listed.
    if (fs::remove(p, ec)) removed.push_back(p.string());
  };
  if (auto home = home_dir()) remove(*home / ".config/autostart/kestrown-server.desktop");
  if (auto dir = bin_dir()) remove(*dir / kExeName);
  // Root's files of the permission step: this user cannot remove them.
  std::vector<std::string> left;
  for (const char* p : {kUdevRulePath, kModulesLoadPath}) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as left; a status
    // error leaves the path out.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) left.push_back(p);
  }
  log::print(uninstall_message(removed, left));
  return {};
}

}  // namespace ks
