// Cost of one pooled job over a batch of short rows, as a step call pays it, and how the
// pool scales with its participants and its way of claiming rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// The fixed cost of a job: 64 rows that do nothing, by number of participants.
void BM_EmptyJob(benchmark::State& state) {
  constexpr std::int64_t kRows = 64;
  lumo::RowThreadPool pool(kRows, lumo::detected_hardware_threads(), std::to_string(state.range(0)));
  auto fn = [](std::int64_t row) { benchmark::DoNotOptimize(row); };
  for (auto _ : state) pool.run(kRows, lumo::RowTask(fn));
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

// A row step that, like the automaton's, walks its own row's memory with dependent loads:
// each row owns a random cyclic permutation and continues its walk where the last call left it.
class ChasedRows {
 public:
  ChasedRows(std::int64_t rows, std::int64_t kilobytes, std::int64_t hops)
      : hops_(hops), slots_(static_cast<std::size_t>(kilobytes) * 1024 / sizeof(std::uint32_t)),
        next_(static_cast<std::size_t>(rows) * slots_), cursor_(static_cast<std::size_t>(rows)) {
    std::mt19937 random(7);
    std::vector<std::uint32_t> order(slots_);
    for (std::int64_t row = 0; row < rows; ++row) {
      std::iota(order.begin(), order.end(), 0u);
      std::shuffle(order.begin(), order.end(), random);
      std::uint32_t* next = &next_[static_cast<std::size_t>(row) * slots_];
      for (std::size_t i = 0; i < slots_; ++i) next[order[i]] = order[(i + 1) % slots_];
    }
  }

  void step(std::int64_t row) {
    const std::uint32_t* next = &next_[static_cast<std::size_t>(row) * slots_];
    std::uint32_t at = cursor_[row].at;
    for (std::int64_t i = 0; i < hops_; ++i) at = next[at];
    cursor_[row].at = at;
  }

 private:
  struct alignas(128) Cursor {
    std::uint32_t at = 0;
  };
  std::int64_t hops_;
  std::size_t slots_;
  std::vector<std::uint32_t> next_;
  std::vector<Cursor> cursor_;
};

// Arguments: participants, claiming (0 one shared counter, 1 shared counter in chunks of 4,
// 2 home ranges), kilobytes of memory per row. 64 rows of 300 dependent loads each.
void BM_PoolScaling(benchmark::State& state) {
  constexpr std::int64_t kRows = 64;
  const std::int64_t participants = state.range(0);
  const std::int64_t claiming = state.range(1);
  const lumo::ClaimPolicy policy = claiming == 0   ? lumo::ClaimPolicy{1, false}
                                   : claiming == 1 ? lumo::ClaimPolicy{4, false}
                                                   : lumo::ClaimPolicy{1, true};
  ChasedRows rows(kRows, state.range(2), 300);
  lumo::RowThreadPool pool(kRows, lumo::detected_hardware_threads(), std::to_string(participants), {}, policy);
  auto fn = [&](std::int64_t row) { rows.step(row); };
  for (int warm = 0; warm < 20; ++warm) pool.run(kRows, lumo::RowTask(fn));
  for (auto _ : state) pool.run(kRows, lumo::RowTask(fn));
  state.counters["participants"] = static_cast<double>(pool.thread_count());
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void scaling_arguments(benchmark::internal::Benchmark* b) {
  const auto hardware = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::int64_t> counts = {1, 2, 4, 8};
  if (hardware > 8) counts.push_back(std::min<std::int64_t>(hardware, 16));
  for (const std::int64_t kilobytes : {64, 2048}) {
    for (const std::int64_t claiming : {0, 1, 2}) {
      for (const std::int64_t participants : counts) b->Args({participants, claiming, kilobytes});
    }
  }
}

}  // namespace

BENCHMARK(BM_PooledJob)->Args({64, 0})->Args({64, 1000})->Args({256, 1000})->UseRealTime();
BENCHMARK(BM_EmptyJob)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->UseRealTime();
BENCHMARK(BM_PooledJobAfterIdle)->Args({64, 1000})->Args({256, 1000})->UseRealTime();
BENCHMARK(BM_InlineJobAfterIdle)->Args({64, 1000})->Args({256, 1000})->UseRealTime();
BENCHMARK(BM_InlineJob)->Args({64, 0})->Args({64, 1000})->Args({256, 1000})->UseRealTime();
BENCHMARK(BM_PoolScaling)->Apply(scaling_arguments)->ArgNames({"threads", "claiming", "kb"})->UseRealTime();
