#include "linux/process.hpp"
#include "utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace ks::proc {
namespace {

using Clock = std::chrono::steady_clock;

// How often the end of a child is looked for when no pidfd can be had.
constexpr std::chrono::milliseconds kNoPidfdStep{10};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Blocks SIGPIPE in this thread while writing to a pipe, so a child that
// closed its input gives EPIPE instead of ending the whole server.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

// The process groups of our children, so that they can be ended with the server: a group
// stays listed after its leader ended while programs the leader started still run in it
// (a shell step's `cmd &`), until it is found empty.
std::mutex groups_lock;
std::set<pid_t> running_leaders;
std::set<pid_t> lingering_groups;

bool group_has_members(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

void forget_empty_groups() {
  std::erase_if(lingering_groups, [](pid_t g) { return !group_has_members(g); });
}

void group_started(pid_t leader) {
  std::lock_guard lock(groups_lock);
  forget_empty_groups();
  running_leaders.insert(leader);
}

// After a waitpid that collected `pid`.
void reaped(pid_t pid) {
  std::lock_guard lock(groups_lock);
  if (running_leaders.erase(pid) == 0) return;
  if (group_has_members(pid)) lingering_groups.insert(pid);
}

// The reaper: one short thread per abandoned child, blocked in waitpid
// until that child ends.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int raw = 0;
      pid_t r;
      while ((r = ::waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
      }
      if (r == pid) reaped(pid);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: at least collect it if it has already ended.
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) reaped(pid);
  }
}

struct SpawnStream {
  Stdio mode;
  int child_fd;
  int given_fd;
  int parent_end = -1;
  int child_end = -1;
};

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    const char* name = sigabbrev_np(sig);
    std::string text = name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", raw);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    detach();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

Child::~Child() { detach(); }

void Child::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_input() { close_fd(in_); }

void Child::detach() {
  close_pipes();
  if (pid_ > 0) reap_later(pid_);
  pid_ = -1;
}

void Child::kill() {
  if (pid_ <= 0) return;
  // The whole group: a helper that is a script leaves no program of its own running.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Status Child::write_input(std::string_view data, std::optional<std::chrono::milliseconds> timeout) {
  if (in_ < 0) return Error("the child's input is not a pipe");
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    deadline = Clock::now() + *timeout;
    set_nonblocking(in_);
  }
  SigpipeBlock guard;
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !deadline) return Error::os(errno);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return Error::format("the program did not take its input within {} ms", timeout->count());
    pollfd p{in_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  return {};
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return Error("the child has already been waited for");
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return Error::os(errno);
  }
  reaped(std::exchange(pid_, -1));
  return ExitStatus{raw};
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return Error("the child has already been waited for");
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) return Error::os(errno);
  }
  if (r == 0) return std::optional<ExitStatus>();
  reaped(std::exchange(pid_, -1));
  return std::optional<ExitStatus>(ExitStatus{raw});
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return Error("the child has already been waited for");
  auto deadline = Clock::now() + limit;
  int pidfd = -1;
  for (;;) {
    auto ended = try_wait();
    if (!ended || *ended) {
      close_fd(pidfd);
      return ended;
    }
    if (pidfd < 0) pidfd = open_pidfd(pid_);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      close_fd(pidfd);
      return std::optional<ExitStatus>();
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, kNoPidfdStep));
    }
  }
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return Error("no program given");

  SpawnStream streams[3] = {
      {options.in, 0, options.in_fd}, {options.out, 1, options.out_fd}, {options.err, 2, options.err_fd}};
  auto close_all = [&] {
    for (auto& s : streams) {
      close_fd(s.parent_end);
      close_fd(s.child_end);
    }
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (auto& s : streams) {
    if (s.mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, s.child_fd, "/dev/null", s.child_fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (s.mode == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) < 0) {
        int e = errno;
        posix_spawn_file_actions_destroy(&actions);
        close_all();
        return Error::os(e);
      }
      // Our ends stay close-on-exec, so no other child inherits them and
      // holds a pipe open behind our back.
      bool to_child = s.child_fd == 0;
      s.child_end = to_child ? fds[0] : fds[1];
      s.parent_end = to_child ? fds[1] : fds[0];
      posix_spawn_file_actions_adddup2(&actions, s.child_end, s.child_fd);
    } else if (s.mode == Stdio::Fd) {
      if (s.given_fd < 0) {
        posix_spawn_file_actions_destroy(&actions);
        close_all();
        return Error("no descriptor given for a child's stream");
      }
      posix_spawn_file_actions_adddup2(&actions, s.given_fd, s.child_fd);
    }
  }

  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Close-on-exec is the first line; this is the second, for a descriptor some library
  // opened without it: a child that outlives us must not hold our ports or phones.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own, so that what it started goes with it when it is killed; not for a
  // child that shares our terminal's input (a password prompt), which must stay in the
  // terminal's foreground group.
  // A new session makes it the leader of a group of its own as well.
  const bool own_group = options.new_session || options.in != Stdio::Inherit;
  posix_spawnattr_setpgroup(&attr, 0);
  short group_flag = options.new_session ? POSIX_SPAWN_SETSID : own_group ? POSIX_SPAWN_SETPGROUP : 0;
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | group_flag);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (auto& s : streams) close_fd(s.child_end);
  if (rc != 0) {
    close_all();
    return Error::os(rc);
  }

  if (own_group) group_started(pid);
  Child child;
  child.pid_ = pid;
  child.own_group_ = own_group;
  child.in_ = streams[0].parent_end;
  child.out_ = streams[1].parent_end;
  child.err_ = streams[2].parent_end;
  return child;
}

namespace {

// One captured stream of a run.
struct Capture {
  int fd;
  std::string* into;
  bool overflow = false;
};

// Reads what is there without blocking; false once the stream is at its end.
bool drain(Capture& c, std::size_t max) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = max - std::min(max, c.into->size());
      c.into->append(buf, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) {
        c.overflow = true;
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions so;
  so.cwd = options.cwd;
  so.new_session = options.new_session;
  so.in = options.input ? Stdio::Pipe : Stdio::Null;
  so.out = options.capture_stdout ? Stdio::Pipe : Stdio::Null;
  so.err = options.capture_stderr ? Stdio::Pipe : Stdio::Null;
  auto spawned = spawn(argv, so);
  if (!spawned) return std::move(spawned).error();
  Child child = std::move(*spawned);

  RunOutput result;
  std::vector<Capture> captures;
  if (child.stdout_fd() >= 0) captures.push_back({child.stdout_fd(), &result.out});
  if (child.stderr_fd() >= 0) captures.push_back({child.stderr_fd(), &result.err});
  for (auto& c : captures) set_nonblocking(c.fd);

  std::string_view input = options.input.value_or(std::string_view{});
  if (child.stdin_fd() >= 0) {
    set_nonblocking(child.stdin_fd());
    if (input.empty()) child.close_input();
  }

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  int pidfd = open_pidfd(child.pid());
  std::optional<ExitStatus> status;
  auto fail = [&](Error e) -> Result<RunOutput> {
    close_fd(pidfd);
    child.kill();
    (void)child.wait();
    return e;
  };

  SigpipeBlock guard;
  // Until the child has ended, feed its input and collect its output. Once it
  // has ended, whatever is already in the pipes is taken and nothing more is
  // waited for: a grandchild (xclip serving the selection) may hold them open.
  while (!status) {
    std::vector<pollfd> fds;
    if (child.stdin_fd() >= 0) fds.push_back({child.stdin_fd(), POLLOUT, 0});
    for (auto& c : captures)
      if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
    if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});

    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0)
        return fail(Error::format("{} did not finish within {} ms", argv[0], options.timeout->count()));
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    // Without a pidfd the end of the child is looked for in short steps.
    if (pidfd < 0) wait_ms = wait_ms < 0 ? int(kNoPidfdStep.count()) : std::min(wait_ms, int(kNoPidfdStep.count()));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return fail(Error::os(errno));

    if (child.stdin_fd() >= 0) {
      ssize_t n = ::write(child.stdin_fd(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // A program that stops reading before the end (EPIPE) did not get its input.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(Error::os(errno));
      if (input.empty()) child.close_input();
    }
    for (auto& c : captures) {
      if (c.fd < 0 || drain(c, options.max_output)) continue;
      if (c.overflow) return fail(Error::format("{} printed more than {} bytes", argv[0], options.max_output));
      c.fd = -1;
    }

    auto s = child.try_wait();
    if (!s) return fail(std::move(s).error());
    status = *s;
  }
  close_fd(pidfd);
  if (child.stdin_fd() >= 0) return Error::os(EPIPE);  // ended before taking all of its input
  for (auto& c : captures) {
    if (c.fd >= 0 && !drain(c, options.max_output) && c.overflow)
      return Error::format("{} printed more than {} bytes", argv[0], options.max_output);
  }
  result.status = *status;
  return result;
}

namespace {

// The groups of `groups` in which a process still runs (a zombie does not count: it waits only
// for its parent, perhaps init, to collect it).
std::set<pid_t> with_running_members(const std::set<pid_t>& groups) {
  std::set<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return groups;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", e->d_name).c_str(), "r");
    if (!f) continue;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!end || std::sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (state != 'Z' && state != 'X' && groups.contains(pgrp)) found.insert(pgrp);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::size_t end_child_groups(std::chrono::milliseconds grace) {
  auto groups = [] {
    std::lock_guard lock(groups_lock);
    forget_empty_groups();
    std::set<pid_t> all = running_leaders;
    all.insert(lingering_groups.begin(), lingering_groups.end());
    return all;
  };
  const std::set<pid_t> at_start = groups();
  for (pid_t g : at_start) ::kill(-g, SIGTERM);
  const auto deadline = Clock::now() + grace;
  std::set<pid_t> left = at_start;
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = with_running_members(left);
  }
  for (pid_t g : left) ::kill(-g, SIGKILL);
  return at_start.size();
}

bool program_on_path(const std::string& name) {
  auto r = run({"which", name});
  return r && r->status.success();
}

bool has_program(const std::string& name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+';
  });
  if (!plain) return false;
  auto r = run({"sh", "-c", fmt::format("command -v {} >/dev/null 2>&1", name)});
  return r && r->status.success();
}

std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  if (!has_program(program)) return std::nullopt;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.max_output = 1024 * 1024;
  options.timeout = std::chrono::seconds(10);
  auto r = run(argv, options);
  if (!r || !r->status.success()) return std::nullopt;
  return lossy_utf8(r->out);
}


}  // namespace ks::proc
