#pragma once
// One line from a child program's output pipe, for tests that wait on a helper's "ready".

#include <poll.h>
#include <unistd.h>

#include <string>

namespace ks::test_support {

// The next line (without its break) read from `fd`, or what came before `timeout_ms` of silence.
inline std::string read_child_line(int fd, int timeout_ms = 10000) {
  std::string line;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace ks::test_support
