#pragma once
// Helpers for desk tests: a scratch folder, fake programs on PATH, log capture.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/log.hpp"

namespace ks::testing_desk {

// A fresh temporary folder, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "desk-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  void write(const std::string& name, const std::string& text, bool executable = false) const {
    std::ofstream(path_ / name) << text;
    if (executable) std::filesystem::permissions(path_ / name, std::filesystem::perms::owner_all);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Starts the console log once (plain, into a scratch state folder) so that CaptureStdout sees it.
inline void init_test_logging() {
  static const bool done = [] {
    static ScratchDir state;
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    ::setenv("KESTROWN_LOG", "debug", 1);
    log::init();
    return true;
  }();
  (void)done;
}

// Splits recorded arguments, one per NUL-terminated record.
inline std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace ks::testing_desk
