// The injector's own cost per event, without a desktop: queue, thread hand-over,
// logging checks and reply, with a backend that does nothing.
#include <thread>

#include <benchmark/benchmark.h>

#include "input/injector.hpp"

namespace {

// Accepts every event with an empty Status and has nothing to report at shutdown, so the timings
// cover only the queue, the thread hand-over and the reply.
class NullBackend final : public ks::InputBackend {
 public:
  ks::Status apply(const ks::InputEvent&) override { return {}; }
  std::optional<std::string> shutdown() override { return std::nullopt; }
};

// Times fire-and-forget sends only. The MoveAbs with a reply channel after the loop is waited on
// outside the timed region, so events still queued are served before teardown.
void BM_QueueAndThreadPerPointerEvent(benchmark::State& state) {
  auto [tx, rx] = ks::make_injector_queue();
  NullBackend backend;
  std::thread injector([&, rx = std::move(rx)]() mutable { ks::serve_injector_queue(rx, backend); });
  for (auto _ : state) tx.send({std::nullopt, ks::InputEvent::MoveRel{1, -1}});
  auto [reply_tx, reply_rx] = ks::make_reply_channel();
  tx.send({std::move(reply_tx), ks::InputEvent::MoveAbs{0, 0}});
  reply_rx.wait_for(std::chrono::seconds(10));
  state.SetItemsProcessed(state.iterations());
  { ks::InjectorSender gone = std::move(tx); }
  injector.join();
}
BENCHMARK(BM_QueueAndThreadPerPointerEvent)->UseRealTime();

// A fresh reply channel per iteration, waited on before the next send, makes each iteration one
// full click round trip rather than queue throughput.
void BM_ClickWithReplyRoundTrip(benchmark::State& state) {
  auto [tx, rx] = ks::make_injector_queue();
  NullBackend backend;
  std::thread injector([&, rx = std::move(rx)]() mutable { ks::serve_injector_queue(rx, backend); });
  for (auto _ : state) {
    auto [reply_tx, reply_rx] = ks::make_reply_channel();
    tx.send({std::move(reply_tx), ks::InputEvent::ButtonDir{ks::MouseButton::L, ks::ButtonDirection::Down}});
    benchmark::DoNotOptimize(reply_rx.wait_for(std::chrono::seconds(3)));
  }
  { ks::InjectorSender gone = std::move(tx); }
  injector.join();
}
BENCHMARK(BM_ClickWithReplyRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
