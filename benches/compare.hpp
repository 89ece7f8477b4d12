#pragma once
// What the comparing benchmarks share: pinning to one CPU, CPU clocks, and a row of
// min / median / max over the repetitions with the ratio to the baseline measured
// in the same run (ratio of the medians, and of each repetition to its own baseline).

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ks::bench {

// Pins the calling thread to KS_BENCH_CPU, by default the last CPU it may use; returns it.
inline int pin_to_one_cpu() {
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) cpu = i;
  if (const char* env = std::getenv("KS_BENCH_CPU")) cpu = std::atoi(env);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
  return cpu;
}

inline double clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}
inline double wall_ns() { return clock_ns(CLOCK_MONOTONIC); }
inline double process_cpu_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }
inline double thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

// Where the rows go: standard output unless a benchmark needs that for something else.
inline std::FILE*& out() {
  static std::FILE* f = stdout;
  return f;
}

struct Spread {
  double min, median, max;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {v.front(), median, v.back()};
}

inline void print_header(const char* unit) {
  std::fprintf(out(), "%-34s %28s   %s\n", "", (std::string(unit) + " min / median / max").c_str(),
              "ratio to baseline: of medians (per repetition min..max)");
}

// `values[i]` and `baseline[i]` come from the same repetition.
inline void print_row(const std::string& name, const std::vector<double>& values, const std::vector<double>& baseline) {
  Spread s = spread(values), b = spread(baseline);
  std::vector<double> ratios;
  for (size_t i = 0; i < values.size() && i < baseline.size(); ++i) ratios.push_back(values[i] / baseline[i]);
  Spread r = spread(ratios);
  std::fprintf(out(), "%-34s %8.1f / %8.1f / %8.1f   %.3f (%.3f..%.3f)\n", name.c_str(), s.min, s.median, s.max,
              s.median / b.median, r.min, r.max);
}

}  // namespace ks::bench
