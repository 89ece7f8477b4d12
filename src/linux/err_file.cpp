#include "linux/err_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

namespace ks::proc {
namespace {

// Past this size the file is cut back to what is kept, while the child runs.
constexpr off_t kCutAt = 1024 * 1024;
constexpr std::chrono::milliseconds kCutStep{200};

}  // namespace

Result<ErrFile> ErrFile::open(std::string_view name) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  std::string path = (ec ? std::filesystem::path("/tmp") : dir) / (std::string(name) + "XXXXXX");
  ErrFile f;
  // Appending lets the file be cut back under a writer.
  f.fd_ = ::mkostemp(path.data(), O_APPEND | O_CLOEXEC);
  if (f.fd_ < 0) return Error::os(errno).context("could not make a file for the program's errors");
  ::unlink(path.c_str());
  return f;
}

ErrFile::ErrFile(ErrFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ErrFile::~ErrFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ExitStatus> ErrFile::wait(Child& child) {
  for (;;) {
    auto ended = child.wait_for(kCutStep);
    if (!ended) return std::move(ended).error();
    cut_back();
    if (*ended) return **ended;
  }
}

void ErrFile::cut_back() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > kCutAt) (void)::ftruncate(fd_, kKept);
}

std::string ErrFile::head() const {
  std::string text(kKept, '\0');
  ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace ks::proc
