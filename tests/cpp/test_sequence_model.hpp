#pragma once

// A plain model of a growing text over u32 codes (ordered by code value) and a
// driver that steps a UnifiedSequence the way the RLBWT row step does, checking
// it against the model after every step.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rlbwt/sequence/unified_sequence.hpp"
#include "sequence_invariants.hpp"

namespace lumo::rlbwt::testing {

// Every prefix of the text in co-lexicographic order, kept by brute force.
struct PrefixModel {
  std::vector<std::uint32_t> text;
  std::vector<std::uint32_t> order{0};    // PA (prefix length) by sequence position
  std::vector<std::uint32_t> lcs{0};      // LCS with the previous position
  std::vector<std::uint32_t> rank_of{0};  // sequence position of each prefix length

  std::uint64_t size() const { return order.size(); }

  // Co-lexicographic comparison of the prefixes of lengths a and b, directly.
  bool colex_less(std::uint32_t a, std::uint32_t b) const {
    while (a > 0 && b > 0) {
      if (text[a - 1] != text[b - 1]) return text[a - 1] < text[b - 1];
      --a;
      --b;
    }
    return a == 0 && b > 0;
  }

  std::uint32_t common_suffix(std::uint32_t a, std::uint32_t b) const {
    std::uint32_t n = 0;
    while (n < a && n < b && text[a - 1 - n] == text[b - 1 - n]) ++n;
    return n;
  }

  // Where text + c goes: prefixes smaller than it, compared by last code and
  // then by the order of the prefixes one shorter.
  std::uint64_t insertion_position(std::uint32_t c) const {
    const std::uint32_t t = static_cast<std::uint32_t>(text.size());
    std::uint64_t k = 1;  // the empty prefix
    const std::uint32_t whole = rank_of[t];
    for (std::uint32_t j = 1; j <= t; ++j) {
      const std::uint32_t last = text[j - 1];
      k += (last < c) | ((last == c) & (rank_of[j - 1] < whole));
    }
    return k;
  }

  std::uint32_t symbol_at(std::uint64_t p) const { return text[order[p]]; }  // not for the endpoint
  std::uint64_t endpoint_position() const { return rank_of[text.size()]; }

  void append(std::uint32_t c, std::uint64_t k, std::uint32_t lcs_prev, std::uint32_t lcs_next) {
    text.push_back(c);
    const auto length = static_cast<std::uint32_t>(text.size());
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(k), length);
    lcs.insert(lcs.begin() + static_cast<std::ptrdiff_t>(k), lcs_prev);
    if (k + 1 < lcs.size()) lcs[k + 1] = lcs_next;
    for (std::uint32_t& r : rank_of) r += r >= k;
    rank_of.push_back(static_cast<std::uint32_t>(k));
  }

  // Slow self-check of the model: sorted order and exact LCS values.
  std::string verify() const {
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (!colex_less(order[i - 1], order[i])) return "model order is not co-lexicographic";
      if (lcs[i] != common_suffix(order[i - 1], order[i])) return "model LCS is wrong";
    }
    return "";
  }

  std::uint64_t previous_lcs_less(std::uint64_t p, std::uint32_t b) const {
    for (std::uint64_t i = p + 1; i-- > 0;) {
      if (lcs[i] < b) return i;
    }
    return 0;
  }
  std::uint64_t next_lcs_less(std::uint64_t p, std::uint32_t b) const {
    for (std::uint64_t i = p; i < lcs.size(); ++i) {
      if (lcs[i] < b) return i;
    }
    return lcs.size();
  }
  std::uint32_t range_max(std::uint64_t lo, std::uint64_t hi, std::uint32_t exclude) const {
    std::uint32_t best = 0;
    for (std::uint64_t i = lo; i < hi && i < order.size(); ++i) {
      if (order[i] != exclude) best = std::max(best, order[i]);
    }
    return best;
  }
  std::uint32_t rank(std::uint64_t n, std::uint32_t c) const {
    std::uint32_t count = 0;
    for (std::uint64_t i = 0; i < n; ++i) count += order[i] < text.size() && symbol_at(i) == c;
    return count;
  }
  std::uint64_t runs() const {
    std::uint64_t count = 0;
    const std::uint64_t e = endpoint_position();
    for (std::uint64_t i = 0; i < order.size(); ++i) {
      if (i == 0 || i == e || i - 1 == e || symbol_at(i) != symbol_at(i - 1)) ++count;
    }
    return count;
  }
};

inline std::uint32_t width_needed(std::uint32_t code) {
  return code > 65535 ? 4 : code > 255 ? 2 : code > 15 ? 1 : 0;
}

// Installs wider symbol codes for a step whose code needs them, between
// prepare_insert and replace_and_insert as the row step does.
inline void widen_codes(UnifiedSequence& seq, std::uint32_t width) {
  if (width == 1) {
    auto codes = seq.prepare_codes8();
    auto repack = seq.prepare_histograms(1);
    seq.commit_codes8(codes, std::move(repack));
  } else if (width == 2) {
    auto codes = seq.prepare_codes16();
    auto repack = seq.prepare_histograms(2);
    seq.commit_codes16(codes, std::move(repack));
  } else {
    auto codes = seq.prepare_codes32();
    auto repack = seq.prepare_histograms(4);
    seq.commit_codes32(codes, std::move(repack));
  }
}

struct DriverOptions {
  std::uint64_t capacity = 1 << 16;
  std::uint32_t check_every = 1;       // snapshot + invariant checks every this many steps
  std::uint32_t queries_per_step = 3;  // random query samples per step
  bool verify_model = false;           // also run the slow model self-check at check steps
  std::uint64_t seed = 1;
};

class SequenceDriver {
 public:
  explicit SequenceDriver(DriverOptions options)
      : options_(options), seq(options.capacity), random_(options.seed) {}

  DriverOptions options_;
  UnifiedSequence seq;
  PrefixModel model;
  std::set<int> modes_seen;
  int depth = 1;
  int max_overflow_entries = 0;
  std::uint64_t steps = 0;
  std::uint64_t neighbour_lcs_settled = 0;  // sides endpoint_neighbour_lcs settled

  // One full step; empty on success, else what went wrong.
  std::string step(std::uint32_t c) {
    const auto t = static_cast<std::uint32_t>(model.text.size());
    const std::uint64_t e = seq.endpoint_position();
    if (e != model.endpoint_position()) return fail("endpoint position");
    std::uint64_t smaller = 1;
    std::uint32_t total = 0;
    for (std::uint32_t x : model.text) {
      smaller += x < c;
      total += x == c;
    }
    const std::uint64_t k = smaller + seq.rank_prefix(e, c);
    if (k != model.insertion_position(c)) return fail("insertion position from rank_prefix");
    if (seq.rank_prefix(e, c, &total) != k - smaller) return fail("rank_prefix from the row's total");
    seq.promote_pa_for_endpoint(t + 1);
    if (k > 0 && seq.pa_at(k - 1) != model.order[k - 1]) return fail("PA before the insertion point");

    model.text.push_back(c);  // compare suffixes over the extended text, then undo
    const std::uint32_t lcs_prev = k == 0 ? 0 : model.common_suffix(t + 1, model.order[k - 1]);
    const bool has_next = k < t + 1;
    const std::uint32_t lcs_next = has_next ? model.common_suffix(t + 1, model.order[k]) : 0;
    model.text.pop_back();
    const std::string neighbours = check_neighbour_lcs(c, k, lcs_prev, has_next, lcs_next);
    if (!neighbours.empty()) return fail(neighbours);

    seq.prepare_insert(k, c, lcs_prev, has_next, lcs_next);
    const std::uint32_t width = width_needed(c);
    if (width > seq.code_width) widen_codes(seq, width);
    seq.replace_and_insert(c, k, t + 1, lcs_prev, has_next, lcs_next);
    model.append(c, k, lcs_prev, lcs_next);
    ++steps;

    std::string problem = check_source(k, std::max(lcs_prev, lcs_next), t + 1);
    if (problem.empty()) problem = sample_queries();
    if (problem.empty() && steps % options_.check_every == 0) problem = full_check();
    return problem.empty() ? "" : fail(problem);
  }

  // What the endpoint's leaf settles must be the model's common suffix, within a short
  // reach (the scan stopping early) and the whole leaf.
  std::string check_neighbour_lcs(std::uint32_t c, std::uint64_t k, std::uint32_t lcs_prev, bool has_next,
                                  std::uint32_t lcs_next) {
    for (std::uint32_t reach : {3u, UnifiedSequence::kMaxLeafCapacity}) {
      const UnifiedSequence::NeighbourLcs known = seq.endpoint_neighbour_lcs(c, reach);
      if (known.before_known && (k == 0 || known.before != lcs_prev)) return "neighbour LCS before the insertion";
      if (known.after_known && (!has_next || known.after != lcs_next)) return "neighbour LCS after the insertion";
      neighbour_lcs_settled += known.before_known + known.after_known;
    }
    return "";
  }

  std::string full_check() {
    record_modes();
    std::string problem = check_sequence_invariants(seq, &depth);
    if (!problem.empty()) return problem;
    if (options_.verify_model && !(problem = model.verify()).empty()) return problem;
    return compare_snapshot();
  }

  std::string compare_snapshot() const {
    const std::size_t n = model.size();
    if (seq.size != n) return "size";
    std::vector<std::int64_t> pa(n), lcs(n), token(n);
    std::unique_ptr<bool[]> endpoint_flags(new bool[n]);
    seq.snapshot(nullptr, true, pa.data(), lcs.data(), token.data(), endpoint_flags.get());
    const std::uint64_t e = model.endpoint_position();
    for (std::size_t i = 0; i < n; ++i) {
      const bool is_endpoint = i == e;
      const std::int64_t expected_token = is_endpoint ? 0 : model.symbol_at(i);
      if (pa[i] != model.order[i] || lcs[i] != model.lcs[i] || token[i] != expected_token ||
          endpoint_flags[i] != is_endpoint) {
        return "snapshot differs at position " + std::to_string(i);
      }
    }
    if (seq.run_count() != model.runs()) return "run_count";
    return "";
  }

 private:
  std::mt19937_64 random_;

  std::string fail(const std::string& what) const {
    std::ostringstream out;
    out << what << " (step " << steps << ", text length " << model.text.size() << ")";
    return out.str();
  }

  // The row step's source selection: the block around the new endpoint with
  // LCS at least L, and its largest PA other than the new endpoint's.
  std::string check_source(std::uint64_t k, std::uint32_t longest, std::uint32_t endpoint_pa) const {
    if (longest == 0) return "";
    const std::uint64_t d = seq.nearest_previous_lcs_less(k, longest);
    const std::uint64_t e = seq.nearest_next_lcs_less(k + 1, longest);
    if (d != model.previous_lcs_less(k, longest) || e != model.next_lcs_less(k + 1, longest)) {
      return "source block bounds";
    }
    const std::uint32_t f = d < e ? seq.query_max(d, e, endpoint_pa) : 0;
    if (f != model.range_max(d, e, endpoint_pa)) return "source range maximum";
    if (seq.endpoint_block_max(longest, endpoint_pa) != f) return "endpoint block maximum";
    if (f == 0 || f == endpoint_pa) return "source block holds no earlier occurrence";
    return "";
  }

  std::string sample_queries() {
    const std::uint64_t n = model.size();
    const std::uint64_t e = model.endpoint_position();
    for (std::uint32_t q = 0; q < options_.queries_per_step; ++q) {
      const std::uint64_t p = random_() % n;
      const auto bound = static_cast<std::uint32_t>(random_() % (model.text.size() + 2));
      if (seq.nearest_previous_lcs_less(p, bound) != model.previous_lcs_less(p, bound)) {
        return "nearest_previous_lcs_less";
      }
      const std::uint64_t from = random_() % (n + 1);
      const UnifiedSequence::NeighbourPa around = seq.neighbour_pa(from);
      if (around.at != (from < n ? model.order[from] : 0) || around.before != (from > 0 ? model.order[from - 1] : 0)) {
        return "neighbour_pa";
      }
      if (seq.nearest_next_lcs_less(from, bound) != model.next_lcs_less(from, bound)) {
        return "nearest_next_lcs_less";
      }
      std::uint64_t lo = random_() % (n + 1);
      std::uint64_t hi = random_() % (n + 1);
      if (lo > hi) std::swap(lo, hi);
      const std::uint32_t exclude = random_() % 2 ? model.order[random_() % n] : static_cast<std::uint32_t>(n - 1);
      if (seq.query_max(lo, hi, exclude) != model.range_max(lo, hi, exclude)) return "range maximum";
      const std::uint64_t block_lo = model.previous_lcs_less(e, bound);
      const std::uint64_t block_hi = model.next_lcs_less(e + 1, bound);
      if (seq.endpoint_block_max(bound, exclude) != model.range_max(block_lo, block_hi, exclude)) {
        return "endpoint block maximum";
      }
      const std::uint64_t before = random_() % (e + 1);
      const std::uint32_t code = model.text[random_() % model.text.size()];
      const std::uint32_t expected = model.rank(before, code);
      if (seq.rank_prefix(before, code) != expected) return "rank_prefix";
      const std::uint32_t total = model.rank(n, code);
      if (seq.rank_prefix(before, code, &total) != expected) return "rank_prefix from the row's total";
    }
    if (seq.rank_prefix(0, model.text.back()) != 0) return "rank_prefix(0)";
    return "";
  }

  void record_modes() {
    for (const Leaf& leaf : seq.leaves) {
      modes_seen.insert(leaf.lcs.mode);
      if (!leaf.wide_histogram) max_overflow_entries = std::max<int>(max_overflow_entries, narrow_overflow_entries(leaf));
    }
  }
};

}  // namespace lumo::rlbwt::testing
