// Cost of one pooled job over a batch of short rows, as a step call pays it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "module/row_thread_pool.hpp"

namespace {

void spin_for(std::int64_t iterations) {
  std::int64_t x = 0;
  for (std::int64_t i = 0; i < iterations; ++i) benchmark::DoNotOptimize(x += i);
}

void BM_PooledJob(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::int64_t work = state.range(1);
  lumo::RowThreadPool pool(rows);
  auto fn = [&](std::int64_t) { spin_for(work); };
  for (auto _ : state) pool.run(rows, lumo::RowTask(fn));
  state.counters["participants"] = static_cast<double>(pool.thread_count());
}

// As between two decoding steps of a model: the workers have gone to sleep.
void BM_PooledJobAfterIdle(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::int64_t work = state.range(1);
  lumo::RowThreadPool pool(rows);
  auto fn = [&](std::int64_t) { spin_for(work); };
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    pool.run(rows, lumo::RowTask(fn));
  }
  state.counters["participants"] = static_cast<double>(pool.thread_count());
}

void BM_InlineJobAfterIdle(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::int64_t work = state.range(1);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    for (std::int64_t row = 0; row < rows; ++row) spin_for(work);
  }
}

void BM_InlineJob(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::int64_t work = state.range(1);
  for (auto _ : state) {
    for (std::int64_t row = 0; row < rows; ++row) spin_for(work);
  }
}

}  // namespace

BENCHMARK(BM_PooledJob)->Args({64, 0})->Args({64, 1000})->Args({256, 1000})->UseRealTime();
BENCHMARK(BM_PooledJobAfterIdle)->Args({64, 1000})->Args({256, 1000})->UseRealTime();
BENCHMARK(BM_InlineJobAfterIdle)->Args({64, 1000})->Args({256, 1000})->UseRealTime();
BENCHMARK(BM_InlineJob)->Args({64, 0})->Args({64, 1000})->Args({256, 1000})->UseRealTime();
