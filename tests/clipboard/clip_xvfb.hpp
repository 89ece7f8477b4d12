#pragma once
// A private Xvfb on a display number it picks itself (-displayfd), so tests
// running side by side never share a clipboard.

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "linux/process.hpp"

namespace ks::testing {

class Xvfb {
 public:
  Xvfb() {
    auto child = proc::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
                             {proc::Stdio::Null, proc::Stdio::Pipe, proc::Stdio::Null});
    if (!child) return;
    child_ = std::move(*child);
    // The number arrives once the server accepts clients.
    std::string number;
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      char c;
      if (::read(child_.stdout_fd(), &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    child_.kill();
    (void)child_.wait();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Empty when the server did not come up.
  const std::string& display() const { return display_; }
  pid_t pid() const { return child_.pid(); }

 private:
  proc::Child child_;
  std::string display_;
};

}  // namespace ks::testing
