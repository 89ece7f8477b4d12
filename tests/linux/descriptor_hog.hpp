#pragma once
// Takes every descriptor below a low limit, as a flood of connections would, until released.
// While it holds them, only the code under test should run: the sanitizers' own checks
// need a descriptor now and then and fail oddly without one.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ks::testing {

class DescriptorHog {
 public:
  // True once the last descriptor below `limit` is taken.
  bool take(rlim_t limit = 512) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return false;
    rlimit low = old_;
    low.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    limited_ = true;
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    return errno == EMFILE;
  }
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &old_);
    limited_ = false;
  }
  ~DescriptorHog() { release(); }

 private:
  rlimit old_{};
  bool limited_ = false;
  std::vector<int> taken_;
};

}  // namespace ks::testing
