/*
 * Exercises the process runner. run is tested with captured streams, input, output bounds and
 * timeouts, and spawn with chosen standard streams and the Child it returns. Also covered are
 * ending every child group, the program lookups, run_capture and lossy_utf8. FakeBin provides a
 * temporary directory of scripts and recording programs on a PATH limited to what each test
 * allows. no_children_left checks that nothing is left unreaped, and the helpers here read /proc
 * to tell a live process from a zombie.
 */
#include "linux/process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clip_fake_bin.hpp"
#include "utf8.hpp"

namespace ks::proc {
namespace {

using namespace std::chrono_literals;
using ks::testing::FakeBin;
using ks::testing::no_children_left;

// Returns the output of a run that must succeed. On failure it records the error as a test failure
// and returns an empty RunOutput so the test can go on.
RunOutput run_ok(const std::vector<std::string>& argv, RunOptions options) {
  auto r = run(argv, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : RunOutput{};
}

TEST(ClipProcess, CapturesBothStreamsAndTheExitStatus) {
  RunOptions o;
  o.capture_stdout = o.capture_stderr = true;
  // Neither printf ends in a newline, so each capture is exactly the text, and exit 3 shows up as
  // code 3.
  auto out = run_ok({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"}, o);
  EXPECT_EQ(out.out, "to out");
  EXPECT_EQ(out.err, "to err");
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.status.code(), 3);
  EXPECT_EQ(out.status.describe(), "exit status: 3");
  EXPECT_TRUE(no_children_left());
}

TEST(ClipProcess, DescribesADeathBySignal) {
  // The shell sends itself SIGKILL, so there is no exit code and describe names the signal.
  auto out = run_ok({"sh", "-c", "kill -9 $$"}, {});
  EXPECT_EQ(out.status.code(), std::nullopt);
  EXPECT_EQ(out.status.describe(), "signal: 9 (SIGKILL)");
}

TEST(ClipProcess, AMissingProgramIsTheSystemsError) {
  auto r = run({"kestrown-no-such-program"}, {});
  ASSERT_FALSE(r.ok());
  // A missing program gives the system's error text with its errno, 2 here, and an empty argv
  // cannot be spawned at all.
  EXPECT_EQ(r.error().full(), "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn({}).ok());
  EXPECT_TRUE(no_children_left());
}

TEST(ClipProcess, ArgumentsReachTheProgramUnchangedAndNoShellSeesThem) {
  FakeBin bin;
  bin.recording("rec");
  std::string marker = (bin.dir() / "injected").string();
  // Each argument holds shell syntax. The recording program joins what it got with |, and the
  // marker file would exist only if a shell had run the arguments.
  auto out = run_ok({"rec", "a b", "$(touch " + marker + ")", ";touch " + marker, "-x"}, {});
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(bin.calls("rec"), "a b|$(touch " + marker + ")|;touch " + marker + "|-x\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ClipProcess, FeedsLargeInputWhileReadingLargeOutput) {
  // Both directions are larger than a pipe buffer: a runner that writes all
  // input before reading would deadlock here.
  std::string input(3 * 1024 * 1024, 'x');
  // Every 4099th byte becomes a letter, so output that was cut, shifted or repeated would not
  // match runs of plain x.
  for (std::size_t i = 0; i < input.size(); i += 4099) input[i] = char('a' + i % 26);
  RunOptions o;
  o.input = input;
  o.capture_stdout = true;
  // A generous limit for 3 MiB each way.
  o.timeout = 20s;
  auto out = run_ok({"cat"}, o);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, input);
}

// head exits after 10 bytes, so the 8 MiB of input meets a closed pipe. The run fails with EPIPE,
// and SIGPIPE must not be left pending on this process.
TEST(ClipProcess, AChildThatStopsReadingFailsTheRunButNotTheServer) {
  RunOptions o;
  std::string input(8 * 1024 * 1024, 'y');
  o.input = input;
  o.capture_stdout = true;
  auto r = run({"head", "-c", "10"}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Broken pipe (os error 32)");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_TRUE(no_children_left());
}

TEST(ClipProcess, WriteInputGivesUpAfterItsTimeout) {
  auto c = spawn({"sleep", "30"}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(c.ok());
  // sleep never reads its stdin, so 4 MiB cannot fit in the pipe and the write gives up at 200 ms.
  auto w = c->write_input(std::string(4 * 1024 * 1024, 'q'), 200ms);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "the program did not take its input within 200 ms");
  // The child is still sleeping, so it is killed before the test ends.
  c->kill();
}

TEST(ClipProcess, OutputBeyondTheBoundKillsAndReapsTheChild) {
  RunOptions o;
  o.capture_stdout = true;
  o.max_output = 100000;
  // yes never stops on its own, so only the 100000-byte bound ends it.
  auto r = run({"yes"}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "yes printed more than 100000 bytes");
  EXPECT_TRUE(no_children_left());
}

TEST(ClipProcess, ATimeoutKillsAndReapsTheChild) {
  RunOptions o;
  o.capture_stdout = true;
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run({"sleep", "30"}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "sleep did not finish within 200 ms");
  // The 5 s bound shows the 30 s sleep was cut short, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(no_children_left());
}

TEST(ClipProcess, AGrandchildHoldingTheOutputOpenDoesNotHoldTheRun) {
  // Like xclip, which forks a server that keeps the parent's output.
  RunOptions o;
  o.capture_stdout = true;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps stdout open for 5 s after sh exits, so finishing in under 4 s shows
  // the run does not wait for end-of-file on that pipe.
  auto out = run_ok({"sh", "-c", "sleep 5 & echo served"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(out.out, "served\n");
  EXPECT_TRUE(out.status.success());
}

// A process's /proc entry stays until it is reaped, zombies included.
bool process_exists(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// Gone or a zombie: what a killed process's parent, here init, has yet to collect.
bool process_gone(pid_t pid) {
  // With no stat file the process is already gone.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  // The fscanf skips the pid and name fields and reads the state letter, where Z is a zombie and X
  // is dead.
  char state = '?';
  (void)std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  return state == 'Z' || state == 'X';
}

TEST(ClipProcess, ATimeoutKillsWhatTheHelperStartedToo) {
  // A helper that is a script: its own child would outlive it and pile up.
  FakeBin bin;
  const auto pid_file = bin.dir() / "grandchild";
  // The script records the pid of a background sleep and waits on it. Only ending the script's
  // group can stop that sleep before 30 s.
  bin.script("hangs", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  RunOptions o;
  o.timeout = 300ms;
  auto r = run({"hangs"}, o);
  ASSERT_FALSE(r.ok());
  std::FILE* f = std::fopen(pid_file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int grandchild = 0;
  ASSERT_EQ(std::fscanf(f, "%d", &grandchild), 1);
  std::fclose(f);
  // Gives the killed grandchild up to 3 s to be gone, polling every 10 ms.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_TRUE(no_children_left());
}

TEST(ClipProcess, ChildrenNobodyWaitsForAreReaped) {
  pid_t detached, dropped;
  {
    auto a = spawn({"sh", "-c", "sleep 0.2"});
    ASSERT_TRUE(a.ok());
    detached = a->pid();
    // a is detached and b is destroyed with its stdin pipe at the end of the block, so nothing
    // here waits on either.
    a->detach();
    auto b = spawn({"sh", "-c", "sleep 0.2"}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(b.ok());
    dropped = b->pid();
  }
  // A zombie keeps its /proc entry; a reaped child loses it.
  EXPECT_TRUE(no_children_left());
  // A missing /proc entry means the child was reaped, not merely ended.
  EXPECT_FALSE(process_exists(detached));
  EXPECT_FALSE(process_exists(dropped));
}

// The shells write the pid file in the background, so this polls up to 300 times at 10 ms, about 3
// s, and returns 0 if no pid appears.
int pid_in(const std::filesystem::path& file) {
  for (int i = 0; i < 300; ++i) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    int pid = 0;
    if (f && std::fscanf(f, "%d", &pid) == 1) {
      std::fclose(f);
      return pid;
    }
    if (f) std::fclose(f);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ClipProcess, TheServersEndEndsEachChildsGroupAndWhatItLeftRunning) {
  FakeBin bin;
  // The commands below use absolute paths and set PATH themselves, so the shells find their tools
  // despite the PATH that FakeBin narrows.
  const auto deaf = bin.dir() / "deaf", left = bin.dir() / "left";
  // Deaf to SIGTERM, like a step that traps it: killed after the grace.
  auto a = spawn({"/bin/sh", "-c", "PATH=/usr/bin:/bin; trap '' TERM; sleep 30 & echo $! > '" + deaf.string() + "'; wait"});
  ASSERT_TRUE(a.ok());
  // Ended at once, leaving a program running in its group.
  auto b = spawn({"/bin/sh", "-c", "PATH=/usr/bin:/bin; sleep 30 & echo $! > '" + left.string() + "'"});
  ASSERT_TRUE(b.ok());
  // b has exited, but the sleep it started is still running in its group.
  ASSERT_TRUE(b->wait().ok());
  auto c = spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(c.ok());
  const pid_t c_pid = c->pid();
  c->detach();
  const int deaf_pid = pid_in(deaf), left_pid = pid_in(left);
  ASSERT_GT(deaf_pid, 0);
  ASSERT_GT(left_pid, 0);
  const auto t0 = std::chrono::steady_clock::now();
  // Ends every child group with a 500 ms grace and reports how many it ended, at least the three
  // from a, b and c. a ignores SIGTERM, so only the kill after the grace ends it.
  EXPECT_GE(end_child_groups(500ms), 3u);
  auto status = a->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  // Each of the three leftovers must be gone within 2 s of the call.
  for (int pid : {deaf_pid, left_pid, int(c_pid)}) {
    while (!process_gone(pid) && std::chrono::steady_clock::now() - t0 < 2s) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(no_children_left());
}

TEST(ClipProcess, WaitForGivesUpOnlyAtItsLimit) {
  auto c = spawn({"sleep", "0.3"});
  ASSERT_TRUE(c.ok());
  // 50 ms is before the 0.3 s sleep ends, so wait_for gives no status without failing. The 5 s
  // wait then gets the status, and after that a plain wait fails because the child is already
  // reaped.
  auto first = c->wait_for(50ms);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  auto second = c->wait_for(5s);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE((*second)->success());
  EXPECT_FALSE(c->wait().ok());
}

TEST(ClipProcess, WriteInputToAClosedPipeIsAnError) {
  auto c = spawn({"true"}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(c.ok());
  // true has exited and its stdin is closed, so writing 1 MiB hits a broken pipe.
  ASSERT_TRUE(c->wait().ok());
  auto w = c->write_input(std::string(1 << 20, 'z'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "Broken pipe (os error 32)");
}

TEST(ClipProcess, StreamsGoToTheCallersDescriptors) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  std::fputs("given input", in);
  std::rewind(in);
  // stdout and stderr share one file, so cat's copy and the echo land one after the other.
  SpawnOptions o{.in = Stdio::Fd, .out = Stdio::Fd, .err = Stdio::Fd, .in_fd = ::fileno(in), .out_fd = ::fileno(out),
                 .err_fd = ::fileno(out)};
  auto c = spawn({"sh", "-c", "cat; echo ' and an error' >&2"}, o);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->wait().ok());
  // The caller's descriptors stay open and share the child's offset.
  std::rewind(out);
  char text[64] = {};
  EXPECT_EQ(std::string(text, std::fread(text, 1, sizeof text, out)), "given input and an error\n");
  std::fclose(in);
  std::fclose(out);

  // Asking for a caller's descriptor without giving one fails.
  auto none = spawn({"true"}, {.out = Stdio::Fd});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full(), "no descriptor given for a child's stream");
}

TEST(ClipProcess, ProgramLookups) {
  // Only sh and which are allowed on the PATH, besides the fake tool.
  FakeBin bin{"sh", "which"};
  bin.script("kestrown-fake-tool", "exit 0");
  std::string marker = (bin.dir() / "injected").string();
  // Both lookups must agree on a real program, a fake one and a missing one.
  for (auto lookup : {&has_program, &program_on_path}) {
    EXPECT_TRUE(lookup("sh"));
    EXPECT_TRUE(lookup("kestrown-fake-tool"));
    EXPECT_FALSE(lookup("kestrown-no-such-program"));
  }
  // A name is never turned into shell text.
  EXPECT_FALSE(has_program("sh; touch " + marker));
  EXPECT_FALSE(has_program("$(touch " + marker + ")"));
  // An empty name is not a program.
  EXPECT_FALSE(has_program(""));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ClipProcess, LookupsWithoutTheirHelperProgramsSayAbsent) {
  FakeBin bin;
  bin.script("kestrown-fake-tool", "exit 0");
  // Neither "which" nor "sh" can be found on this PATH.
  EXPECT_FALSE(program_on_path("kestrown-fake-tool"));
  EXPECT_FALSE(has_program("kestrown-fake-tool"));
}

TEST(ClipProcess, RunCapture) {
  FakeBin bin{"sh"};
  bin.script("kestrown-prints", "printf 'ok \\377 \\303(' ; printf 'noise' >&2");
  bin.script("kestrown-fails", "echo partial; exit 1");
  // Invalid bytes in the output become U+FFFD and stderr is left out. A nonzero exit gives nullopt
  // even with partial output, and so does a missing program.
  EXPECT_EQ(run_capture("kestrown-prints", {}), "ok \xEF\xBF\xBD \xEF\xBF\xBD(");
  EXPECT_EQ(run_capture("kestrown-fails", {}), std::nullopt);
  EXPECT_EQ(run_capture("kestrown-no-such-program", {}), std::nullopt);
  bin.recording("kestrown-rec", "echo done");
  // The arguments reach the program exactly as given.
  EXPECT_EQ(run_capture("kestrown-rec", {"get-volume", "@DEFAULT_AUDIO_SINK@"}), "done\n");
  EXPECT_EQ(bin.calls("kestrown-rec"), "get-volume|@DEFAULT_AUDIO_SINK@\n");
  EXPECT_TRUE(no_children_left());
}

// A sequence that began well but was cut short becomes one replacement. Bytes that cannot continue
// a valid sequence each get their own, three for the surrogate and four above U+10FFFF, and an
// embedded NUL passes through.
TEST(ClipProcess, LossyUtf8ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut short at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // cut short inside
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ks::proc
