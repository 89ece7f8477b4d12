// Input through XTest to a private Xvfb: (1) events per second through the whole
// injector path (queue, thread, backend) against a bare loop of FakeInput +
// flush on the same display, as a ratio from the same run; (2) the latency from
// a pointer record put on the queue to the pointer being at its new place as
// another X client sees it.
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
#include "input/injector.hpp"
#include "linux/x11_xtest.hpp"
#include "logging/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

void BM_BareFakeInputAndFlush(benchmark::State& state) {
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
}
BENCHMARK(BM_BareFakeInputAndFlush)->UseRealTime()->MinTime(0.5)->Repetitions(8);

void BM_InjectorPathToXTest(benchmark::State& state) {
  InjectorOnX injector;
  std::int32_t dx = 1;
  for (auto _ : state) {
    injector.tx->send({std::nullopt, ks::InputEvent::MoveRel{dx, 0}});
    dx = -dx;
  }
  injector.drain();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectorPathToXTest)->UseRealTime()->MinTime(0.5)->Repetitions(8);

void BM_PointerLatencySeenByAnotherClient(benchmark::State& state) {
  InjectorOnX injector;
  xcb_connection_t* watcher = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(watcher)).data->root;
  auto pointer_x = [&] {
    auto* r = xcb_query_pointer_reply(watcher, xcb_query_pointer(watcher, root), nullptr);
    int x = r ? r->root_x : -1;
    std::free(r);
    return x;
  };
  std::vector<double> micros;
  for (auto _ : state) {
    xcb_warp_pointer(watcher, XCB_NONE, root, 0, 0, 0, 0, 960, 540);
    pointer_x();
    micros.clear();
    int x = 960;
    for (int i = 0; i < 1000; ++i) {
      int dx = i % 2 == 0 ? 5 : -5;
      auto start = Clock::now();
      (void)injector.tx->try_send({std::nullopt, ks::InputEvent::MoveRel{dx, 0}});
      x += dx;
      while (pointer_x() != x) {
        if (Clock::now() - start > std::chrono::seconds(2)) {
          state.SkipWithError("the pointer never arrived");
          break;
        }
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
  xcb_disconnect(watcher);
}
BENCHMARK(BM_PointerLatencySeenByAnotherClient)->Iterations(3)->Unit(benchmark::kMillisecond);

// Prints the ratio of the two throughput medians after the usual table. The
// repetitions of the two are interleaved, so a busy machine slows both alike.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        rates_[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double bare = 0, path = 0;
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_BareFakeInputAndFlush", 0) == 0) bare = rate;
      if (name.rfind("BM_InjectorPathToXTest", 0) == 0) path = rate;
    }
    if (bare > 0 && path > 0) {
      fmt::print("injector path / bare FakeInput loop (medians): {:.0f} / {:.0f} events/s = {:.3f} (goal >= 0.9)\n",
                 path, bare,
                 path / bare);
    }
  }

 private:
  std::map<std::string, double> rates_;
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
