// One full unified-sequence step per token (rank, PA widening, preparation,
// code widening, commit, and the source block with its range maximum), replayed
// over random and repetitive texts, on one sequence alone or on eight stepped
// in turn (cold caches, as in a batch call). Common suffix lengths are measured once,
// before timing, with prefix hashes, because the history store owns that cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rlbwt/sequence/unified_sequence.hpp"

namespace {

using lumo::rlbwt::UnifiedSequence;

struct StepInput {
  std::uint64_t smaller;  // 1 + text codes below this one (the row dictionary's count)
  std::uint32_t code;
  std::uint32_t lcs_prev;
  std::uint32_t lcs_next;
};

class PrefixHashes {
 public:
  explicit PrefixHashes(const std::vector<std::uint32_t>& text) : hash_(text.size() + 1), power_(text.size() + 1) {
    power_[0] = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
      hash_[i + 1] = add(mul(hash_[i], kBase), text[i] + 1);
      power_[i + 1] = mul(power_[i], kBase);
    }
  }
  // Longest common suffix of the prefixes of lengths a and b.
  std::uint32_t common_suffix(std::uint32_t a, std::uint32_t b) const {
    std::uint32_t lo = 0, hi = std::min(a, b);
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo + 1) / 2;
      if (piece(a, mid) == piece(b, mid)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }

 private:
  static constexpr std::uint64_t kMod = (1ull << 61) - 1;
  static constexpr std::uint64_t kBase = 1000003;
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    const std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
    return r >= kMod ? r - kMod : r;
  }
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a + b >= kMod ? a + b - kMod : a + b; }
  std::uint64_t piece(std::uint32_t end, std::uint32_t length) const {
    return add(hash_[end], kMod - mul(hash_[end - length], power_[length]));
  }
  std::vector<std::uint64_t> hash_;
  std::vector<std::uint64_t> power_;
};

std::uint32_t width_needed(std::uint32_t code) {
  return code > 65535 ? 4 : code > 255 ? 2 : code > 15 ? 1 : 0;
}

void widen(UnifiedSequence& seq, std::uint32_t width) {
  if (width == 1) {
    auto codes = seq.prepare_codes8();
    seq.commit_codes8(codes, seq.prepare_histograms(1));
  } else if (width == 2) {
    auto codes = seq.prepare_codes16();
    seq.commit_codes16(codes, seq.prepare_histograms(2));
  } else {
    auto codes = seq.prepare_codes32();
    seq.commit_codes32(codes, seq.prepare_histograms(4));
  }
}

// Dense codes in order of first appearance, as the row dictionary gives them.
std::vector<std::uint32_t> dense_codes(const std::vector<std::uint32_t>& tokens) {
  std::map<std::uint32_t, std::uint32_t> codes;
  std::vector<std::uint32_t> text;
  text.reserve(tokens.size());
  for (std::uint32_t t : tokens) text.push_back(codes.emplace(t, static_cast<std::uint32_t>(codes.size())).first->second);
  return text;
}

std::vector<std::uint32_t> random_text(std::size_t n) {
  std::mt19937_64 random(1);
  std::vector<std::uint32_t> tokens(n);
  for (auto& t : tokens) t = static_cast<std::uint32_t>(random() % 2000);
  return dense_codes(tokens);
}

// A 997-token block repeated with 1 % substitutions: long repeated suffixes.
std::vector<std::uint32_t> repetitive_text(std::size_t n) {
  std::mt19937_64 random(2);
  std::vector<std::uint32_t> block(997);
  for (auto& t : block) t = static_cast<std::uint32_t>(random() % 2000);
  std::vector<std::uint32_t> tokens(n);
  for (std::size_t i = 0; i < n; ++i) {
    tokens[i] = random() % 100 == 0 ? static_cast<std::uint32_t>(random() % 2000) : block[i % block.size()];
  }
  return dense_codes(tokens);
}

struct Replay {
  std::uint64_t answer_sum = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t positions = 0;
};

// One step exactly as the row step drives the sequence; the two LCS values
// come from `lcs` (measured) or are measured now with `hashes`.
std::uint64_t step(UnifiedSequence& seq, const std::vector<std::uint32_t>& text, std::uint32_t t,
                   std::vector<std::uint64_t>& smaller_counts, StepInput& input, const PrefixHashes* hashes) {
  const std::uint32_t c = text[t];
  if (hashes) {
    input.smaller = 1;
    for (std::uint32_t code = 0; code < c && code < smaller_counts.size(); ++code) input.smaller += smaller_counts[code];
  }
  const std::uint64_t k = input.smaller + seq.rank_prefix(seq.endpoint_position(), c);
  seq.promote_pa_for_endpoint(t + 1);
  const bool has_next = k < t + 1;
  if (hashes) {
    input.code = c;
    input.lcs_prev = k == 0 ? 0 : hashes->common_suffix(t + 1, seq.pa_at(k - 1));
    input.lcs_next = has_next ? hashes->common_suffix(t + 1, seq.pa_at(k)) : 0;
  }
  seq.prepare_insert(k, c, input.lcs_prev, has_next, input.lcs_next);
  const std::uint32_t width = width_needed(c);
  if (width > seq.code_width) widen(seq, width);
  seq.replace_and_insert(c, k, t + 1, input.lcs_prev, has_next, input.lcs_next);
  if (hashes) {
    if (c >= smaller_counts.size()) smaller_counts.resize(c + 1, 0);
    ++smaller_counts[c];
  }
  const std::uint32_t longest = std::max(input.lcs_prev, input.lcs_next);
  if (longest == 0) return 0;
  const std::uint64_t d = seq.nearest_previous_lcs_less(k, longest);
  const std::uint64_t e = seq.nearest_next_lcs_less(k + 1, longest);
  return d < e ? seq.query_max(d, e, t + 1) : 0;
}

std::vector<StepInput> measure_inputs(const std::vector<std::uint32_t>& text) {
  const PrefixHashes hashes(text);
  UnifiedSequence seq(text.size() + 1);
  std::vector<std::uint64_t> counts;
  std::vector<StepInput> inputs(text.size());
  for (std::uint32_t t = 0; t < text.size(); ++t) step(seq, text, t, counts, inputs[t], &hashes);
  return inputs;
}

Replay replay(const std::vector<std::uint32_t>& text, std::vector<StepInput>& inputs) {
  UnifiedSequence seq(text.size() + 1);
  std::vector<std::uint64_t> counts;
  Replay result;
  for (std::uint32_t t = 0; t < text.size(); ++t) result.answer_sum += step(seq, text, t, counts, inputs[t], nullptr);
  result.storage_bytes = seq.storage_bytes();
  result.positions = seq.size;
  return result;
}

template <std::vector<std::uint32_t> (*MakeText)(std::size_t)>
void BM_SequenceStep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint32_t> text = MakeText(n);
  std::vector<StepInput> inputs = measure_inputs(text);
  Replay last;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    last = replay(text, inputs);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(last.answer_sum);
  }
  state.counters["ns_per_step"] = seconds * 1e9 / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  state.counters["bytes_per_position"] = static_cast<double>(last.storage_bytes) / static_cast<double>(last.positions);
}

// Eight rows stepped in turn, as one batch call steps its rows: every step
// meets its row's tree cold in cache. Each row takes its own window of the
// text; the last (at most) kTimedSteps tokens of all rows are timed, one token
// per row in turn, after the earlier ones were stepped untimed.
constexpr std::size_t kRows = 8;
constexpr std::size_t kTimedSteps = 2048;

template <std::vector<std::uint32_t> (*MakeText)(std::size_t)>
void BM_RowsInTurn(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint32_t> stream = MakeText(n + kRows * 4096);
  std::vector<std::vector<std::uint32_t>> texts;
  std::vector<std::vector<StepInput>> inputs;
  for (std::size_t r = 0; r < kRows; ++r) {
    const auto start = stream.begin() + static_cast<std::ptrdiff_t>(r * 4096);
    texts.push_back(dense_codes(std::vector<std::uint32_t>(start, start + static_cast<std::ptrdiff_t>(n))));
    inputs.push_back(measure_inputs(texts.back()));
  }
  const std::size_t timed = std::min(kTimedSteps, n);
  double seconds = 0;
  std::uint64_t answer_sum = 0;
  for (auto _ : state) {
    std::vector<UnifiedSequence> rows;
    std::vector<std::vector<std::uint64_t>> counts(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      UnifiedSequence& seq = rows.emplace_back(n + 1);
      for (std::uint32_t t = 0; t + timed < n; ++t) step(seq, texts[r], t, counts[r], inputs[r][t], nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto t = static_cast<std::uint32_t>(n - timed); t < n; ++t) {
      for (std::size_t r = 0; r < kRows; ++r) answer_sum += step(rows[r], texts[r], t, counts[r], inputs[r][t], nullptr);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(answer_sum);
  }
  state.counters["ns_per_step"] =
      seconds * 1e9 / (static_cast<double>(timed * kRows) * static_cast<double>(state.iterations()));
}

BENCHMARK_TEMPLATE(BM_RowsInTurn, random_text)->Arg(1024)->Arg(131072)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RowsInTurn, repetitive_text)->Arg(1024)->Arg(131072)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(BM_SequenceStep, random_text)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SequenceStep, repetitive_text)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
