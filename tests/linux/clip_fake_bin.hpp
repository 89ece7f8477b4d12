#pragma once
// A temporary folder of fake programs put first on PATH, and a check that a
// test left no child of ours behind (running or zombie).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/scratch.hpp"

namespace ks::testing {

class FakeBin {
 public:
  // PATH holds the fake folder, then a folder of links to the real programs the test names
  // with allow(): never the machine's own /usr/bin, whose helpers would stand in for a fake.
  FakeBin() {
    char tmpl[] = "/tmp/kestrown-fakebin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::create_directory(dir_ / "sys");
    ::setenv("PATH", (dir_.string() + ":" + (dir_ / "sys").string()).c_str(), 1);
  }
  // A FakeBin that lets the test's code find these real programs too.
  explicit FakeBin(std::initializer_list<const char*> real) : FakeBin() {
    for (const char* program : real) allow(program);
  }
  ~FakeBin() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A /bin/sh script named `name` with `body` after the shebang line; the script's own
  // commands (cat, sleep...) come from the system, after the PATH it was started with.
  void script(const std::string& name, const std::string& body) const {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nPATH=\"$PATH:/usr/bin:/bin\"\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // A script that appends its arguments, one line per call with the
  // arguments separated by '|', to `<name>.calls`, then runs `body`.
  void recording(const std::string& name, const std::string& body = "") const {
    script(name, "IFS='|'; printf '%s\\n' \"$*\" >> '" + (dir_ / (name + ".calls")).string() + "'\n" + body);
  }

  // The calls that recording() saw, each line "arg1|arg2".
  std::string calls(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".calls"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Links a real program of this machine into the folder of real programs on PATH.
  void allow(const std::string& program) const { test_support::link_system_program(dir_ / "sys", program); }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

// The pids whose parent is this process, zombies included.
inline std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// True when this process has no children left but the `kept` ones (running or
// zombie), waiting up to `limit` for ones handed to the reaper to be collected.
inline bool no_children_left(std::vector<pid_t> kept = {},
                             std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto children = our_children();
    std::erase_if(children, [&](pid_t p) { return std::find(kept.begin(), kept.end(), p) != kept.end(); });
    if (children.empty()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ks::testing
