#pragma once
// Two network namespaces joined by a veth pair (198.51.100.1 in "a", .2 in
// "b"), so multicast really crosses an interface; removed again at the end.
// Code runs inside one of them on a thread of its own: threads it starts
// (the responder's) stay in that namespace.

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ks::testing {

// Runs argv (no shell) and returns its exit status, or -1 when it cannot start.
inline int run_program(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child whose standard output is read line by line with a deadline.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

class NetnsPair {
 public:
  NetnsPair() {
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    a_ = "ks-mdns-a-" + tag;
    b_ = "ks-mdns-b-" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a_},
        {"ip", "netns", "add", b_},
        {"ip", "-n", a_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", b_},
        {"ip", "-n", a_, "addr", "add", "198.51.100.1/24", "dev", "lan0"},
        {"ip", "-n", b_, "addr", "add", "198.51.100.2/24", "dev", "lan1"},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
        {"ip", "-n", a_, "link", "set", "lan0", "up"},
        {"ip", "-n", b_, "link", "set", "lan1", "up"},
    };
    for (const auto& s : steps) {
      if (run_program(s) != 0) {
        why_ = "network namespaces are not permitted here (" + s[0] + " " + s[1] + " " + s[2] + " failed)";
        return;
      }
    }
    ok_ = true;
  }
  ~NetnsPair() {
    run_program({"ip", "netns", "del", a_});
    run_program({"ip", "netns", "del", b_});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Runs `fn` on a new thread inside namespace `ns`, waits for it and returns its result.
  template <class F>
  auto in(const std::string& ns, F fn) -> decltype(fn()) {
    std::optional<decltype(fn())> result;
    std::thread t([&] {
      int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();  // never run in the wrong namespace
      close(fd);
      result.emplace(fn());
    });
    t.join();
    return std::move(*result);
  }

  // Waits (up to 5 s) until both ends of the veth pair are running.
  bool running() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto up = [](const char* dev) {
      ifaddrs* head = nullptr;
      if (getifaddrs(&head) != 0) return false;
      bool found = false;
      for (ifaddrs* it = head; it; it = it->ifa_next)
        found |= std::string(it->ifa_name) == dev && (it->ifa_flags & IFF_RUNNING);
      freeifaddrs(head);
      return found;
    };
    while (!(in(a_, [&] { return up("lan0"); }) && in(b_, [&] { return up("lan1"); }))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // A command inside namespace `ns`.
  std::vector<std::string> exec_in(const std::string& ns, std::vector<std::string> argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::string a_, b_, why_;
  bool ok_ = false;
};

}  // namespace ks::testing
