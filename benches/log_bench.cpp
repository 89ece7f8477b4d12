// Cost of one INFO event with two fields, with the file writer attached, and the
// producer's cost when the disk stalls and the queue is full.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "logging/log.hpp"
#include "logging/queued_file_sink.hpp"

namespace {

// The console goes to /dev/null so that the terminal's speed is not measured.
void setup_logging() {
  static bool done = [] {
    char tmpl[] = "/tmp/ks-log-bench-XXXXXX";
    ::setenv("HOME", ::mkdtemp(tmpl), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("NO_COLOR", "1", 1);
    std::freopen("/dev/null", "w", stdout);
    ks::log::init();
    return true;
  }();
  (void)done;
}

void BM_InfoEventWithTwoFields(benchmark::State& state) {
  setup_logging();
  for (auto _ : state) {
    ks::log::event(ks::log::Level::Info, "kestrown_server::server", "paired",
                   {{"device", "Ann's iPhone"}, {"tiles", "true"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoEventWithTwoFields);

void BM_FilteredOutDebugEvent(benchmark::State& state) {
  setup_logging();
  for (auto _ : state) ks::log::debug("kestrown_server::server", "inject {}", 4);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutDebugEvent);

// The writer is stuck on a pipe nobody reads: every push past the 128,000 queued lines is a drop,
// and the producer's time per line shows it never waits for the disk.
void BM_PushIntoAStalledFullQueue(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  auto sink = std::make_shared<ks::log::QueuedFileSink>(::fdopen(fds[1], "w"), 128000);
  sink->push(std::string(1 << 17, 'x') + "\n");  // fills the pipe: the writer blocks
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 128000; ++i) sink->push("line\n");
  for (auto _ : state) benchmark::DoNotOptimize(sink->push("2026-12-15T10:00:00.000000Z  INFO x: y\n"));
  state.counters["dropped"] = static_cast<double>(sink->dropped());
  std::thread drain([fd = fds[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  sink.reset();
  ::close(fds[0]);
  drain.join();
}
BENCHMARK(BM_PushIntoAStalledFullQueue);

}  // namespace

// Results go to standard error: standard output is the console log, sent to /dev/null.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
