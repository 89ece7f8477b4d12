// Both outputs, set up in a child process each time: the set-up runs once per process.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "logging/log.hpp"

namespace ks::log {
namespace {

// Holds everything the child wrote to standard output, and the log file's contents read after the
// child exited.
struct Outputs {
  std::string console;
  std::string file;
};

// Sets the variables, logs one INFO and one DEBUG event with fields, and returns both outputs.
Outputs log_in_child(const std::vector<std::pair<const char*, const char*>>& env) {
  // mkdtemp fills in the X's in place, so the template must be a writable array. The folder
  // becomes the child's HOME, which is where the log file is expected.
  char tmpl[] = "/tmp/ks-log-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // In the child, standard output is the pipe's write end, so everything it prints to the console
  // is read back here through the read end.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("KESTROWN_LOG");
    ::unsetenv("NO_COLOR");
    // The test's variables are applied after the clearing above, so only they decide the colour
    // and the filter.
    for (auto [k, v] : env) ::setenv(k, v, 1);
    init();
    event(Level::Info, "kestrown_server::server", "paired", {{"device", "Ann's\nphone"}, {"tiles", "true"}});
    event(Level::Debug, "kestrown_server::server", "hidden unless debug");
    std::fflush(stdout);
    std::exit(0);  // an orderly exit writes what is still queued
  }
  ::close(fds[1]);
  std::string console;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) console.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // XDG_STATE_HOME was unset in the child, so the log file is looked for under HOME's
  // .local/state.
  std::ifstream in(home + "/.local/state/Kestrown/kestrown-server.log");
  std::stringstream ss;
  ss << in.rdbuf();
  // The scratch folder is removed before the checks run, so a failing test leaves nothing behind
  // in /tmp.
  std::filesystem::remove_all(home);
  return {console, ss.str()};
}

// The whole output must be exactly one INFO line. It has a timestamp with microseconds and Z, two
// spaces, the level, the target, the message and the fields, and the newline inside the device
// value appears escaped as a backslash and n. Because the match covers everything, the DEBUG event
// must be absent.
const std::regex kLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kestrown_server::server: paired device=Ann's\\nphone tiles=true\n$)");

TEST(LogOutput, LineFormatInBothOutputsWithoutColourUnderNoColor) {
  Outputs r = log_in_child({{"NO_COLOR", "1"}});
  EXPECT_TRUE(std::regex_match(r.console, kLine)) << r.console;
  EXPECT_TRUE(std::regex_match(r.file, kLine)) << r.file;
}

TEST(LogOutput, ColourUnlessNoColorHoldsAValue) {
  // An empty NO_COLOR and an unset one both leave colour on, so the console carries ANSI escapes.
  // The file never does.
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    std::vector<std::pair<const char*, const char*>> env;
    if (value) env.push_back({"NO_COLOR", value});
    Outputs r = log_in_child(env);
    EXPECT_NE(r.console.find("\x1b["), std::string::npos) << "NO_COLOR=" << (value ? value : "(unset)");
    EXPECT_EQ(r.file.find("\x1b["), std::string::npos);
  }
}

TEST(LogOutput, DebugFilterFromTheEnvironment) {
  Outputs r = log_in_child({{"NO_COLOR", "1"}, {"KESTROWN_LOG", "debug"}});
  EXPECT_NE(r.console.find("DEBUG kestrown_server::server: hidden unless debug"), std::string::npos) << r.console;
  // An unparsable filter falls back to the default: the INFO event is still shown, and the DEBUG
  // one is not.
  Outputs invalid = log_in_child({{"NO_COLOR", "1"}, {"KESTROWN_LOG", "=nonsense="}});
  EXPECT_EQ(invalid.console.find("hidden unless debug"), std::string::npos);
  EXPECT_NE(invalid.console.find("paired"), std::string::npos);
}

}  // namespace
}  // namespace ks::log
