// The cost of one INFO event through ks::log (console + the queued file writer) next to plain
// spdlog with the same console and a file sink, interleaved repetition by repetition on one CPU.
// Counted: the whole process's CPU per line (so the writer thread's too) and the producer's
// share; every line is then looked for in the files. Two loads: lines back to back, and one
// line every 200 us, a trickle like the dry-run lines under load (one per 100 pointer records,
// 550 a second at 50,000 records a second), where a writer woken for each line costs the most.
// Then Google Benchmark cases for a filtered-out event and for a stalled disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "compare.hpp"
#include "logging/log.hpp"
#include "logging/queued_file_sink.hpp"

namespace {

namespace fs = std::filesystem;
using ks::bench::process_cpu_ns;
using ks::bench::thread_cpu_ns;

fs::path g_home;

// The console goes to /dev/null so that the terminal's speed is not measured.
void setup_logging() {
  static bool done = [] {
    char tmpl[] = "/tmp/ks-log-bench-XXXXXX";
    g_home = ::mkdtemp(tmpl);
    ::setenv("HOME", g_home.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("KESTROWN_LOG");  // the default level
    ::setenv("NO_COLOR", "1", 1);
    std::freopen("/dev/null", "w", stdout);
    ks::log::init();
    return true;
  }();
  (void)done;
}

std::size_t count_lines(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("dry-run counters=moves=") != std::string::npos;
  return n;
}

// Lines ours writes from now on, counted across the rename to ".1" at 10 MB (at most one between
// two counts: a repetition writes far less).
class LinesSince {
 public:
  explicit LinesSince(fs::path log) : log_(std::move(log)), before_(count_lines(log_)), inode_(inode_of(log_)) {}
  std::size_t count() const {
    if (inode_of(log_) == inode_) return count_lines(log_) - before_;
    fs::path older = log_;
    older += ".1";
    return count_lines(older) - before_ + count_lines(log_);
  }

 private:
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  fs::path log_;
  std::size_t before_;
  ino_t inode_;
};

std::string counters(int i) { return fmt::format("moves={} scrolls=0 clicks=0 keys=0", i); }

struct Plain {
  Plain() {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::never);
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((g_home / "plain.log").string());
    logger = std::make_shared<spdlog::logger>("plain", spdlog::sinks_init_list{console, file});
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %v",
                                                                      spdlog::pattern_time_type::utc));
  }
  std::shared_ptr<spdlog::logger> logger;
};

struct Figures {
  double total_ns, producer_ns;
};

// Runs `lines` events, one every `gap` (none: back to back), and waits until they are written.
template <class Log, class Drain>
Figures run(int lines, std::chrono::microseconds gap, Log log, Drain drain) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  double cpu0 = process_cpu_ns(), own0 = thread_cpu_ns();
  for (int i = 0; i < lines; ++i) {
    if (gap.count() > 0) {
      next.tv_nsec += gap.count() * 1000;
      if (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    log(i);
  }
  drain();
  return {(process_cpu_ns() - cpu0) / lines, (thread_cpu_ns() - own0) / lines};
}

bool compare(const char* load, int lines, std::chrono::microseconds gap, int reps) {
  Plain plain;
  const fs::path ours = g_home / ".local/state/Kestrown/kestrown-server.log";
  std::size_t got_ours = 0;
  std::vector<double> ks_total, ks_producer, sp_total, sp_producer, idle;
  // Each line its own message, as the dry-run counters are: the flood gate holds back only repeats.
  auto ks_log = [](int i) {
    ks::log::event(ks::log::Level::Info, "kestrown_server::input", "dry-run counters=" + counters(i));
  };
  auto sp_log = [&](int i) { plain.logger->info("kestrown_server::input: dry-run counters={}", counters(i)); };
  for (int rep = 0; rep < reps; ++rep) {
    // The sleeping between paced lines costs the same on both sides: measured alone, then taken off.
    double sleeping = gap.count() > 0 ? run(lines, gap, [](int i) { benchmark::DoNotOptimize(i); }, [] {}).total_ns : 0;
    idle.push_back(sleeping);
    auto a = [&] {
      LinesSince written(ours);
      auto f = run(lines, gap, ks_log, [] { ks::log::finish(); });
      got_ours += written.count();
      ks_total.push_back(f.total_ns - sleeping);
      ks_producer.push_back(f.producer_ns - sleeping);
    };
    auto b = [&] {
      auto f = run(lines, gap, sp_log, [&] { plain.logger->flush(); });
      sp_total.push_back(f.total_ns - sleeping);
      sp_producer.push_back(f.producer_ns - sleeping);
    };
    if (rep % 2) a(), b();
    else b(), a();
  }
  std::size_t want = std::size_t(lines) * reps;
  std::size_t got_plain = count_lines(g_home / "plain.log");
  fs::remove(g_home / "plain.log");
  std::fprintf(stderr, "\n%s: %d lines x %d repetitions; lines found: ks::log %zu of %zu, spdlog %zu of %zu\n", load, lines,
              reps, got_ours, want, got_plain, want);
  ks::bench::print_header("CPU ns per line");
  ks::bench::print_row("spdlog, console + file (baseline)", sp_total, sp_total);
  ks::bench::print_row("ks::log event, whole process", ks_total, sp_total);
  ks::bench::print_row("ks::log event, producer thread", ks_producer, sp_producer);
  std::vector<double> writer;
  for (size_t i = 0; i < ks_total.size(); ++i) writer.push_back(ks_total[i] - ks_producer[i]);
  ks::bench::print_row("ks::log writer thread (vs spdlog)", writer, sp_total);
  if (gap.count() > 0) std::fprintf(stderr, "(taken off: %.0f ns per line of sleeping between lines)\n", ks::bench::spread(idle).median);
  return got_ours == want && got_plain == want;
}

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
  setup_logging();
  int cpu = ks::bench::pin_to_one_cpu();  // the writer thread, made at init, may run elsewhere
  std::fprintf(stderr, "producer on CPU %d\n", cpu);
  ks::bench::out() = stderr;
  bool all = compare("back to back", 20000, std::chrono::microseconds(0), 7);
  all &= compare("one line every 200 us", 2000, std::chrono::microseconds(200), 7);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(g_home);
  if (!all) std::fprintf(stderr, "FAILED: lines were lost\n");
  return all ? 0 : 1;
}
