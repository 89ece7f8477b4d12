#pragma once
// A scratch folder and scoped environment variables, for tests that run programs or touch files.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>

namespace ks::test_support {

// A fresh temporary folder, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ks-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  void write(const std::string& name, const std::string& text, bool executable = false) const {
    std::ofstream(path_ / name) << text;
    if (executable) std::filesystem::permissions(path_ / name, std::filesystem::perms::owner_all);
  }
  // A shell script named `name` in the folder; its own commands (cat, dirname...) come from
  // the system, after the PATH it was started with.
  void program(const std::string& name, const std::string& script) const {
    write(name, "#!/bin/sh\nPATH=\"$PATH:/usr/bin:/bin\"\n" + script + "\n", true);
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

// Links the machine's real `program` into `dir`, for a PATH that holds only what a test names;
// throws when the machine has no such program, which fails the test.
inline void link_system_program(const std::filesystem::path& dir, const std::string& program) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    const std::filesystem::path real = d + program;
    if (::access(real.c_str(), X_OK) == 0) {
      std::filesystem::create_symlink(real, dir / program);
      return;
    }
  }
  throw std::runtime_error("the test needs the real " + program + ", which this machine lacks");
}

// Sets (or with nullptr unsets) an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ks::test_support
