// Input through XTest to a private Xvfb: (1) events per second through the whole
// injector path (queue, thread, backend) against a bare loop of FakeInput +
// flush on the same display, as a ratio from the same run; (2) the latency from
// a pointer record put on the queue to the pointer being at its new place as
// another X client sees it, through the injector and through a bare FakeInput, move by move.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/linux/input_xvfb.hpp"
#include "compare.hpp"
#include "input/injector.hpp"
#include "linux/x11_xtest.hpp"
#include "logging/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The CPUs of a shared machine differ a lot in how fast the same thread runs
// on them (up to 1.5 times here), so the thread that writes to X runs on one
// chosen CPU in both throughput benchmarks: the bare loop's thread, and the
// injector thread. The producer of the injector path keeps to the other CPUs.
// KS_BENCH_CPU picks the CPU; the default is the last one allowed.
class PinnedWriter {
 public:
  PinnedWriter() {
    sched_getaffinity(0, sizeof(all_), &all_);
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all_)) cpu = i;
    }
    if (const char* env = std::getenv("KS_BENCH_CPU")) cpu = std::atoi(env);
    CPU_ZERO(&writer_);
    CPU_SET(cpu, &writer_);
    others_ = all_;
    CPU_CLR(cpu, &others_);
    if (CPU_COUNT(&others_) == 0) others_ = all_;
  }
  // The bare loop writes from the benchmark's own thread.
  void pin_self_as_writer() const { sched_setaffinity(0, sizeof(writer_), &writer_); }
  // The injector thread writes; the benchmark's thread produces.
  void pin_as_writer(std::thread& t) const {
    pthread_setaffinity_np(t.native_handle(), sizeof(writer_), &writer_);
    sched_setaffinity(0, sizeof(others_), &others_);
  }
  void unpin_self() const { sched_setaffinity(0, sizeof(all_), &all_); }

 private:
  cpu_set_t all_{}, writer_{}, others_{};
};

const PinnedWriter& pinning() {
  static const PinnedWriter p;
  return p;
}

// The injector thread serving an XTest backend, as in the server.
struct InjectorOnX {
  InjectorOnX() {
    auto [sender, receiver] = ks::make_injector_queue();
    tx.emplace(std::move(sender));
    auto backend = ks::connect_xtest();
    if (!backend) throw std::runtime_error(backend.error().full());
    thread = std::thread([rx = std::move(receiver), b = std::move(backend.value())]() mutable {
      ks::serve_injector_queue(rx, *b);
    });
  }
  ~InjectorOnX() {
    tx.reset();
    thread.join();
  }
  // Waits until everything queued so far has been applied.
  void drain() {
    auto [reply_tx, reply_rx] = ks::make_reply_channel();
    tx->send({std::move(reply_tx), ks::InputEvent::MoveAbs{0, 0}});
    reply_rx.wait_for(std::chrono::seconds(10));
  }
  std::optional<ks::InjectorSender> tx;
  std::thread thread;
};

// Both throughput loops stop their clocks once every event has been written to
// the X connection: the bare loop writes each one before its next iteration,
// the injector path drains its queue in its last timed iteration.
void BM_BareFakeInputAndFlush(benchmark::State& state) {
  pinning().pin_self_as_writer();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::int16_t dx = 1;
  for (auto _ : state) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, root, dx, 0, 0);
    xcb_flush(c);
    dx = static_cast<std::int16_t>(-dx);
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has caught up
  state.SetItemsProcessed(state.iterations());
  xcb_disconnect(c);
  pinning().unpin_self();
}
BENCHMARK(BM_BareFakeInputAndFlush)->UseRealTime()->MinTime(0.5)->Repetitions(8);

// Also counts the injector thread's own CPU time per event, a figure that a
// busy machine disturbs far less than the elapsed time.
void BM_InjectorPathToXTest(benchmark::State& state) {
  InjectorOnX injector;
  pinning().pin_as_writer(injector.thread);
  clockid_t cpu_clock;
  pthread_getcpuclockid(injector.thread.native_handle(), &cpu_clock);
  auto thread_cpu_ns = [&] {
    timespec ts{};
    clock_gettime(cpu_clock, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
  };
  double cpu_start = thread_cpu_ns();
  std::int32_t dx = 1;
  benchmark::IterationCount left = state.max_iterations;
  for (auto _ : state) {
    injector.tx->send({std::nullopt, ks::InputEvent::MoveRel{dx, 0}});
    dx = -dx;
    if (--left == 0) injector.drain();
  }
  state.counters["injector_cpu_ns"] = (thread_cpu_ns() - cpu_start) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
  pinning().unpin_self();
}
BENCHMARK(BM_InjectorPathToXTest)->UseRealTime()->MinTime(0.5)->Repetitions(8);

// The latency from a move handed over to the pointer being at its new place as another
// client sees it, through the injector (a pointer record put on its queue) and through a bare
// FakeInput + flush from the measuring thread (the part the X server and the watching client
// account for). The two alternate move by move, 1,000 pairs of 5 pixels to and fro per pass, so
// that a busy machine slows both alike; each pass gives a median per road.
void BM_PointerLatencyInterleaved(benchmark::State& state) {
  InjectorOnX injector;
  xcb_connection_t* bare = xcb_connect(nullptr, nullptr);
  xcb_connection_t* watcher = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(watcher)).data->root;
  auto pointer_x = [&] {
    auto* r = xcb_query_pointer_reply(watcher, xcb_query_pointer(watcher, root), nullptr);
    int x = r ? r->root_x : -1;
    std::free(r);
    return x;
  };
  auto through_injector = [&](int dx) { (void)injector.tx->try_send({std::nullopt, ks::InputEvent::MoveRel{dx, 0}}); };
  auto through_bare = [&](int dx) {
    xcb_test_fake_input(bare, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(dx), 0, 0);
    xcb_flush(bare);
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> pass_injector, pass_bare, pass_ratio;
  for (auto _ : state) {
    xcb_warp_pointer(watcher, XCB_NONE, root, 0, 0, 0, 0, 960, 540);
    xcb_flush(watcher);
    while (pointer_x() != 960) {
    }
    std::vector<double> injector_us, bare_us;
    int x = 960;
    for (int i = 0; i < 2000 && !state.error_occurred(); ++i) {
      int dx = i % 4 < 2 ? 5 : -5;
      auto start = Clock::now();
      if (i % 2 == 0) through_injector(dx);
      else through_bare(dx);
      x += dx;
      while (pointer_x() != x) {
        if (Clock::now() - start > std::chrono::seconds(2)) {
          state.SkipWithError("the pointer never arrived");
          break;
        }
      }
      (i % 2 == 0 ? injector_us : bare_us).push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (state.error_occurred()) break;
    pass_injector.push_back(median(injector_us));
    pass_bare.push_back(median(bare_us));
    pass_ratio.push_back(pass_injector.back() / pass_bare.back());
  }
  if (!pass_ratio.empty()) {
    auto set = [&](const char* name, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      state.counters[std::string(name) + "_min"] = v.front();
      state.counters[std::string(name) + "_med"] = v[v.size() / 2];
      state.counters[std::string(name) + "_max"] = v.back();
    };
    set("injector_us", pass_injector);
    set("bare_us", pass_bare);
    set("ratio", pass_ratio);
  }
  xcb_disconnect(watcher);
  xcb_disconnect(bare);
}
BENCHMARK(BM_PointerLatencyInterleaved)->Iterations(7)->Unit(benchmark::kMillisecond);

// Prints the ratio of the two throughput medians after the usual table. The
// repetitions of the two are interleaved, so a busy machine slows both alike.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) per_rep_[r.run_name.function_name].push_back(it->second.value);
      if (it != r.counters.end() && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        rates_[r.benchmark_name()] = it->second.value;
        // CPU time per event: the bare loop's own thread, the injector's thread.
        auto cpu = r.counters.find("injector_cpu_ns");
        cpu_ns_[r.benchmark_name()] = cpu != r.counters.end() ? cpu->second.value : r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double bare = 0, path = 0, bare_cpu = 0, path_cpu = 0;
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_BareFakeInputAndFlush", 0) == 0) bare = rate, bare_cpu = cpu_ns_[name];
      if (name.rfind("BM_InjectorPathToXTest", 0) == 0) path = rate, path_cpu = cpu_ns_[name];
    }
    if (bare > 0 && path > 0) {
      fmt::print("injector path / bare FakeInput loop (medians): {:.0f} / {:.0f} events/s = {:.3f} (goal >= 0.9)\n",
                 path, bare,
                 path / bare);
      fmt::print("CPU per event, injector thread / bare loop thread (medians): {:.0f} / {:.0f} ns = {:.3f}\n",
                 path_cpu, bare_cpu, path_cpu / bare_cpu);
      for (const auto& [name, rates] : per_rep_) {
        auto s = ks::bench::spread(rates);
        fmt::print("{} events/s over {} repetitions, min / median / max: {:.0f} / {:.0f} / {:.0f}\n", name,
                   rates.size(), s.min, s.median, s.max);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> cpu_ns_;
  std::map<std::string, std::vector<double>> per_rep_;
};

}  // namespace

int main(int argc, char** argv) {
  char home[] = "/tmp/ks-input-bench-XXXXXX";
  ::setenv("HOME", ::mkdtemp(home), 1);  // the log file goes there, at the server's default level
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("NO_COLOR", "1", 1);
  ks::log::init();  // KESTROWN_LOG=warn keeps the console table readable
  ks::testing::Xvfb xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
