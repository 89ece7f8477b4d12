#pragma once
// Helpers for the page and address tests: captured log lines, child programs, temporary folders.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging/log.hpp"

extern char** environ;

namespace ks::testing {

struct LogLine {
  std::string level;  // "ERROR", "WARN", "INFO", "DEBUG"
  std::string text;   // "target: message fields"
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string level = msg.level == spdlog::level::err    ? "ERROR"
                        : msg.level == spdlog::level::warn ? "WARN"
                        : msg.level == spdlog::level::info ? "INFO"
                                                           : "DEBUG";
    lines_.push_back({level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Every log line of the process from the first call on, at DEBUG and above; the log
// file goes to a temporary state folder, never the user's.
inline CaptureSink& captured_log() {
  static CaptureSink* sink = [] {
    static std::string state = std::filesystem::temp_directory_path() / ("page-test-state-" + std::to_string(::getpid()));
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("KESTROWN_LOG", "debug", 1);
    ks::log::init();
    auto s = std::make_shared<CaptureSink>();
    spdlog::default_logger()->sinks().push_back(s);
    return s.get();
  }();
  return *sink;
}

struct ChildResult {
  int status = -1;  // as from waitpid
  std::string out;
};

// Runs argv[0] from the search path with its standard output captured.
inline ChildResult run_program(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ChildResult r;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::waitpid(pid, &r.status, 0);
  }
  ::close(fds[0]);
  return r;
}

inline std::filesystem::path make_temp_dir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

}  // namespace ks::testing
