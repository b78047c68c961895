#pragma once

// Candidate data of one row's automaton states: each state's most recent end positions
// (newest first, at most R) and how many end positions it has had. A whole suffix-link
// path gains a new end position at once through a lazy tag on the link-cut tree: the tag
// is applied to the splay root and owed to the rest of its splay tree until pushed down.

#include <algorithm>
#include <cstdint>

#include "module/corrupted_state.hpp"
#include "sam/link_cut_tree.hpp"

namespace lumo {

struct OccurrenceRow {
  std::int64_t* occurrences = nullptr;      // [S, R]
  std::int32_t* occurrence_size = nullptr;  // [S]
  std::int64_t* frequency = nullptr;        // [S]
  std::int64_t* lazy_prefix = nullptr;      // [S, R]
  std::int32_t* lazy_size = nullptr;        // [S]
  std::int64_t* lazy_delta = nullptr;       // [S]
  std::int64_t r = 0;
};

class OccurrenceTag {
 public:
  OccurrenceTag() = default;
  explicit OccurrenceTag(const OccurrenceRow& row) : row_(row) {}

  // Puts positions[0..n) (newest first, 0 <= n <= R) in front of v's own and pending
  // lists, both cut back to R entries, and adds count to v's own and pending frequency.
  void apply(std::int32_t v, const std::int64_t* positions, std::int32_t n,
             std::int64_t count) const {
    if (v < 0) return;
    const std::int32_t taken = static_cast<std::int32_t>(std::min<std::int64_t>(n, row_.r));
    row_.occurrence_size[v] = prepend(list(row_.occurrences, v), occurrence_size(v), positions, taken);
    row_.frequency[v] = wrapping_add(row_.frequency[v], count);
    row_.lazy_size[v] = prepend(list(row_.lazy_prefix, v), pending_size(v), positions, taken);
    row_.lazy_delta[v] = wrapping_add(row_.lazy_delta[v], count);
  }

  // Hands v's pending tag to its splay children; v's own data already includes it.
  void push(std::int32_t v, std::int32_t left, std::int32_t right, NodeCheck check) const {
    const std::int32_t pending_count = pending_size(v);
    if (pending_count == 0 && row_.lazy_delta[v] == 0) return;
    const std::int64_t* pending = list(row_.lazy_prefix, v);
    apply(check(left), pending, pending_count, row_.lazy_delta[v]);
    apply(check(right), pending, pending_count, row_.lazy_delta[v]);
    row_.lazy_size[v] = 0;
    row_.lazy_delta[v] = 0;
  }

  // After access(v): every state on v's root path gains `position` as its newest end.
  void record(std::int32_t v, std::int64_t position) const { apply(v, &position, 1, 1); }

  // A clone starts with q's exact data (q must have just been accessed) and owes nothing.
  void copy_to_clone(std::int32_t q, std::int32_t clone) const {
    const std::int32_t n = occurrence_size(q);
    std::copy_n(list(row_.occurrences, q), n, list(row_.occurrences, clone));
    row_.occurrence_size[clone] = n;
    row_.frequency[clone] = row_.frequency[q];
    row_.lazy_size[clone] = 0;
    row_.lazy_delta[clone] = 0;
  }

  void clear(std::int32_t v) const {
    row_.occurrence_size[v] = 0;
    row_.frequency[v] = 0;
    row_.lazy_size[v] = 0;
    row_.lazy_delta[v] = 0;
  }

  const std::int64_t* occurrences(std::int32_t v) const { return list(row_.occurrences, v); }
  // List sizes are host memory: one outside [0, R] throws CorruptedState.
  std::int32_t occurrence_size(std::int32_t v) const { return checked_size(row_.occurrence_size[v]); }
  std::int32_t pending_size(std::int32_t v) const { return checked_size(row_.lazy_size[v]); }
  std::int64_t frequency(std::int32_t v) const { return row_.frequency[v]; }

 private:
  std::int64_t* list(std::int64_t* base, std::int32_t v) const { return base + v * row_.r; }

  std::int32_t checked_size(std::int32_t size) const {
    if (static_cast<std::uint64_t>(static_cast<std::uint32_t>(size)) > static_cast<std::uint64_t>(row_.r))
        [[unlikely]] {
      throw_corrupted();
    }
    return size;
  }

  // Counts are host memory; a sum past the int64 range wraps instead of being undefined.
  static std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  }

  // Shifts from the top down so nothing is overwritten before it moves.
  std::int32_t prepend(std::int64_t* entries, std::int32_t size, const std::int64_t* positions,
                       std::int32_t taken) const {
    const std::int32_t kept = static_cast<std::int32_t>(std::min<std::int64_t>(row_.r, std::int64_t{size} + taken));
    for (std::int32_t k = kept - 1; k >= taken; --k) entries[k] = entries[k - taken];
    std::copy_n(positions, taken, entries);
    return kept;
  }

  OccurrenceRow row_;
};

}  // namespace lumo
