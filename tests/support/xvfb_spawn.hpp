#pragma once
// Starting a private Xvfb that reports its display number through -displayfd.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ks::test_support {

// Runs Xvfb with `args` and -displayfd, its errors silenced, and sets `pid`. Returns the display
// number it reported, empty when it did not come up; throws when it cannot be started at all.
inline std::string spawn_xvfb(std::vector<std::string> args, pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  args.insert(args.begin(), {"Xvfb", "-displayfd", std::to_string(fds[1])});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid = -1;
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  return number;
}

}  // namespace ks::test_support
