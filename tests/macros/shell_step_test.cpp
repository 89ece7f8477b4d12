// The shell step's own streams, seen from inside the command.
#include "macros/shell_step.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "../support/scratch.hpp"

namespace ks {
namespace {

using test_support::ScopedEnv;
using test_support::ScratchDir;

// Each test gets its own HOME and TMPDIR for its whole run. The shell runs in HOME, so files the
// command writes by a relative name are read back from there.
struct ShellStep : ::testing::Test {
  ScratchDir home;
  ScratchDir tmp;
  ScopedEnv home_var{"HOME", home.path().string()};
  ScopedEnv tmp_var{"TMPDIR", tmp.path().string()};
};

TEST_F(ShellStep, InputAndOutputAreNullAndErrorsGoToAnUnlinkedFile) {
  // Input and output resolve to /dev/null. The error stream resolves to a kestrown-shell- file
  // inside TMPDIR that is already unlinked, which is why TMPDIR is empty afterwards.
  ASSERT_TRUE(shell_step_job("readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tee streams").ok());
  std::string streams = home.read("streams");
  std::string prefix = "/dev/null\n/dev/null\n" + (tmp.path() / "kestrown-shell-").string();
  EXPECT_TRUE(streams.starts_with(prefix)) << streams;
  EXPECT_TRUE(streams.ends_with(" (deleted)\n")) << streams;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(ShellStep, ErrorOutputIsCutBackWhileTheCommandRunsKeepingItsStart) {
  auto s = shell_step_job(
      "printf 'first\\n' >&2; head -c 5000000 /dev/zero | tr '\\0' x >&2; sleep 2; "
      "stat -L -c %s /proc/$$/fd/2 > size; exit 5");
  ASSERT_FALSE(s.ok());
  // The kept start is "first" and its newline (6 characters) plus 194 x's, which is 200. The file
  // itself stayed at or under 1 MiB while 5 MB was written to it.
  EXPECT_EQ(s.error().full(), "exit 5: first\n" + std::string(194, 'x'));
  EXPECT_LE(std::stoll(home.read("size")), 1024 * 1024);
}

TEST_F(ShellStep, AMissingTempFolderFallsBackToTmp) {
  // TMPDIR now names a folder that does not exist, yet the error output still reaches the result.
  ScopedEnv missing("TMPDIR", (tmp.path() / "gone").string());
  auto s = shell_step_job("echo fell back >&2; exit 2");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "exit 2: fell back");
}

}  // namespace
}  // namespace ks
