#include "macros/shell_step.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "linux/process.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

// The start of standard error that is kept for the message: room for 200
// characters after any white space in front.
constexpr off_t kKeptErr = 16 * 1024;
// Past this size the file is cut back to what is kept, while the shell runs.
constexpr off_t kErrCutAt = 1024 * 1024;
constexpr std::chrono::milliseconds kCutStep{200};

// At most `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = text[i];
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Standard error goes to a file that is already unlinked rather than to a
// pipe: a background job of the command keeps a place to write to after the
// shell and this step are gone, where a pipe would kill it with SIGPIPE.
// Appending lets the file be cut back under a writer.
class ErrFile {
 public:
  static Result<ErrFile> open() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    std::string path = (ec ? std::filesystem::path("/tmp") : dir) / "kestrown-shell-XXXXXX";
    ErrFile f;
    f.fd_ = ::mkostemp(path.data(), O_APPEND | O_CLOEXEC);
    if (f.fd_ < 0) return Error::os(errno).context("could not make a file for the command's errors");
    ::unlink(path.c_str());
    return f;
  }
  ErrFile(ErrFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ErrFile& operator=(ErrFile&&) = delete;
  ~ErrFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void cut_back() {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > kErrCutAt) (void)::ftruncate(fd_, kKeptErr);
  }
  std::string head() const {
    std::string text(kKeptErr, '\0');
    ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

 private:
  ErrFile() = default;
  int fd_ = -1;
};

}  // namespace

Status shell_step_job(const std::string& cmd) {
  auto err = ErrFile::open();
  if (!err) return std::move(err).error();
  std::string dir = home_dir().value_or(".").string();
  // Standard output is not looked at, so it goes nowhere and never fills.
  proc::SpawnOptions options{.err = proc::Stdio::Fd, .cwd = dir, .err_fd = err->fd()};
  auto child = proc::spawn({"/bin/sh", "-c", cmd}, options);
  if (!child) return std::move(child).error();
  std::optional<proc::ExitStatus> status;
  while (!status) {
    auto ended = child->wait_for(kCutStep);
    if (!ended) return std::move(ended).error();
    status = *ended;
    err->cut_back();
  }
  if (status->success()) return {};
  std::string text = first_chars(trim(lossy_utf8(err->head())), 200);
  return Error::format("exit {}: {}", status->code().value_or(-1), text);
}

}  // namespace ks
