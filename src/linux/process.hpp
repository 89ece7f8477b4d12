#pragma once
// linux/: the desktop and system roads: child programs, uinput, XTest, the portal, media, install.
//
// Child programs: started from an argument vector (never through a shell),
// with optional input, bounded capture of their output, optional time
// limits, and every child reaped, also the ones nobody waits for.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ks::proc {

// What a child's standard stream is connected to. Fd: a descriptor of the
// caller's, given in SpawnOptions; the caller keeps its own copy open.
enum class Stdio { Null, Pipe, Inherit, Fd };

struct SpawnOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // The child's working folder; the caller's when empty.
  std::string cwd = {};
  // The descriptors of the streams that are Stdio::Fd.
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // A session of its own (setsid): no controlling terminal, so not even /dev/tty reaches ours.
  bool new_session = false;
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  // The exit code, when the child exited rather than died of a signal.
  std::optional<int> code() const;
  // "exit status: 1", or "signal: 9 (SIGKILL)" for a child killed by a signal.
  std::string describe() const;
};

// A started child. A child that is neither waited for nor detached is handed
// to the reaper when its handle goes, so it never lingers as a zombie.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for, -1 where none was asked for.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all of `data` to the child's standard input (retrying interrupted
  // and partial writes), failing after `timeout` when given; a child that has
  // closed its input gives an error, never a SIGPIPE.
  Status write_input(std::string_view data, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void close_input();

  // Blocks until the child exits.
  Result<ExitStatus> wait();
  // None while the child is still running.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `limit`; none when the child is still running by then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // SIGKILL to the child and, unless it shares our terminal's input, to the programs it
  // started; the child still has to be waited for.
  void kill();
  // Closes our pipe ends and leaves the child to the reaper: for programs
  // that go on serving by themselves (wl-copy).
  void detach();

 private:
  friend Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  void close_pipes();

  pid_t pid_ = -1;
  bool own_group_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Starts argv[0] (looked up on PATH when it has no slash) with argv[1..].
// A failure to start is the system's error ("No such file or directory (os error 2)").
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct RunOptions {
  // Written to standard input, which is then closed; /dev/null when absent.
  // A program that closes its input before taking all of it fails the run.
  std::optional<std::string_view> input;
  bool capture_stdout = false;
  bool capture_stderr = false;
  // The most bytes kept of each captured stream; a child printing more is
  // killed and the run fails.
  std::size_t max_output = 16 * 1024 * 1024;
  // A child still running after this long is killed and the run fails.
  std::optional<std::chrono::milliseconds> timeout;
  std::string cwd;
  bool new_session = false;
};

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Ends the process groups of the children still running, and of what ended children left
// running in theirs: SIGTERM, then SIGKILL to those still there after `grace`. For the
// server's end; gives the number of groups found.
std::size_t end_child_groups(std::chrono::milliseconds grace);

// Runs a program to its end. The exit status is returned, not judged.
Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether a program of this name is found, asked of "which" with the name
// as its one argument.
bool program_on_path(const std::string& name);

// Whether a program of this name is found, asked of sh's "command -v". The
// name is put into a shell command, so only plain program names are asked
// about; any other text is reported as absent.
bool has_program(const std::string& name);

// Runs a program found by has_program and returns its standard output
// (invalid UTF-8 replaced by U+FFFD); none when it is missing, cannot be
// started, or exits with a non-zero status.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args);

}  // namespace ks::proc
