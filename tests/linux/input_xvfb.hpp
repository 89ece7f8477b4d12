#pragma once
// A private Xvfb for one test program: it picks a free display number itself
// (-displayfd), so parallel test runs never collide.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/xvfb_spawn.hpp"

namespace ks::testing {

class Xvfb {
 public:
  explicit Xvfb(bool with_xtest = true) {
    std::vector<std::string> args = {"-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    if (!with_xtest) args.insert(args.end(), {"-extension", "XTEST"});
    const std::string number = test_support::spawn_xvfb(std::move(args), pid_);
    if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
    display_ = ":" + number;
  }
  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace ks::testing
