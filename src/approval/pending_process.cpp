/*
 * Runs child programs with posix_spawnp and waits for them to end. has_program probes PATH through
 * sh, and run_and_wait wraps the raw wait status in an ExitStatus, whose describe() names an exit
 * code or a signal.
 */
#include "approval/pending_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ks {

bool ExitStatus::exited() const { return WIFEXITED(status_); }
int ExitStatus::code() const { return WEXITSTATUS(status_); }

std::string ExitStatus::describe() const {
  if (WIFEXITED(status_)) return fmt::format("exit status: {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const int sig = WTERMSIG(status_);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", status_);
}

namespace {

// Looks argv[0] up on PATH and passes this process's environment. When quiet is set, standard
// output goes to /dev/null. Returns the raw wait status, or the spawn or wait error, and retries
// waitpid after EINTR.
Result<int> spawn_and_wait(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::os(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::os(errno);
  }
  return status;
}

}  // namespace

bool has_program(std::string_view name) {
  // A spawn failure, a signal or any nonzero exit all count as not found.
  auto status = spawn_and_wait({"sh", "-c", fmt::format("command -v {} >/dev/null 2>&1", name)}, true);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

Result<ExitStatus> run_and_wait(const std::vector<std::string>& argv) {
  auto status = spawn_and_wait(argv, false);
  if (!status) return std::move(status).error();
  return ExitStatus(*status);
}

}  // namespace ks
