#include "linux/portal_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "utf8.hpp"
#include "error.hpp"
#include "logging/log.hpp"
#include "paths.hpp"

namespace ks {
namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

Status write_owner_only(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os(errno);
  // An older file may have been made with wider access.
  Status result;
  if (::fchmod(fd, 0600) != 0) result = Error::os(errno);
  for (std::size_t done = 0; result && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Error::os(errno);
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && result) result = Error::os(errno);
  return result;
}

}  // namespace

std::optional<std::filesystem::path> restore_token_path() {
  auto dir = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!dir) return std::nullopt;
  return *dir / "Kestrown" / "portal-token";
}

std::optional<std::string> read_restore_token() {
  auto path = restore_token_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string token = text.str();
  if (!is_utf8(token)) return std::nullopt;
  auto first = token.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::nullopt;
  return token.substr(first, token.find_last_not_of(kWhiteSpace) - first + 1);
}

void store_restore_token(const std::string& token) {
  auto path = restore_token_path();
  if (!path) return;
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  if (Status s = write_owner_only(*path, token); !s) {
    log::debug("kestrown_server::linux::portal", "could not remember the portal grant: {}", s.error().full());
  }
}

}  // namespace ks
