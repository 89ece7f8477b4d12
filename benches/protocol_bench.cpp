// parse_client_msg on typical phone frames, next to a general-purpose parser
// reading the same frames into its own document type.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/client_msg.hpp"

namespace {

using ks::parse_client_msg;

std::string macro_frame() {
  std::string f = R"({"t":"macro_run","id":42,"name":"morning","steps":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) f += ',';
    switch (i % 4) {
      case 0: f += R"({"k":"shortcut","mods":["ctrl","alt"],"key":"t"})"; break;
      case 1: f += R"({"k":"text","text":"good morning, computer"})"; break;
      case 2: f += R"({"k":"delay","ms":250})"; break;
      default: f += R"({"k":"media","act":"volume_set","value":40})"; break;
    }
  }
  return f + "]}";
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> f = {
      R"({"t":"ping","id":17})",
      R"({"t":"click","btn":"l","id":1234})",
      R"({"t":"key_text","text":"Hello, w\u00f6rld! typing from the phone","id":99})",
      R"({"t":"key_combo","mods":["ctrl","shift"],"key":"t","id":5})",
      macro_frame(),
  };
  return f;
}

void SetLabel(benchmark::State& state) {
  static const char* names[] = {"ping", "click", "key_text", "key_combo", "macro_run_20"};
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames()[state.range(0)].size()));
}

void BM_parse_client_msg(benchmark::State& state) {
  const std::string& f = frames()[state.range(0)];
  for (auto _ : state) {
    auto msg = parse_client_msg(f);
    if (!msg.ok()) state.SkipWithError("frame did not read");
    benchmark::DoNotOptimize(msg);
  }
  SetLabel(state);
}

void BM_nlohmann_parse(benchmark::State& state) {
  const std::string& f = frames()[state.range(0)];
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(f);
    benchmark::DoNotOptimize(doc);
  }
  SetLabel(state);
}

void BM_mix_parse_client_msg(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : frames()) {
      auto msg = parse_client_msg(f);
      benchmark::DoNotOptimize(msg);
    }
  }
}

void BM_mix_nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : frames()) {
      auto doc = nlohmann::json::parse(f);
      benchmark::DoNotOptimize(doc);
    }
  }
}

}  // namespace



BENCHMARK(BM_parse_client_msg)->DenseRange(0, 4);
BENCHMARK(BM_nlohmann_parse)->DenseRange(0, 4);
BENCHMARK(BM_mix_parse_client_msg);
BENCHMARK(BM_mix_nlohmann_parse);

BENCHMARK_MAIN();
