#pragma once
// A child's standard error kept in a file that is already unlinked rather than in a pipe: a
// background job of the child keeps a place to write to after the child and we are gone, where a
// pipe would kill it with SIGPIPE or, kept open, hold up whoever reads to its end.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"
#include "linux/process.hpp"

namespace ks::proc {

class ErrFile {
 public:
  // The start that head() gives.
  static constexpr off_t kKept = 16 * 1024;

  // In the temporary folder (else /tmp), named `name` and six random characters while it is made.
  static Result<ErrFile> open(std::string_view name);
  ErrFile(ErrFile&& other) noexcept;
  ErrFile& operator=(ErrFile&&) = delete;
  ~ErrFile();

  // For SpawnOptions::err_fd with Stdio::Fd.
  int fd() const { return fd_; }
  // Waits for `child`, cutting the file back to its kept start while it grows past 1 MiB.
  Result<ExitStatus> wait(Child& child);
  // The first kKept bytes written.
  std::string head() const;

 private:
  ErrFile() = default;
  void cut_back();

  int fd_ = -1;
};

}  // namespace ks::proc
