// Offline prefill of one row: build the bare automaton, answer every position from the
// finished suffix-link tree, then lay down the link-cut tree that stepping would leave.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "module/corrupted_state.hpp"
#include "sam/suffix_automaton_rows.hpp"

namespace lumo {
namespace {

// Preorder numbering of a suffix-link tree rooted at state 0, and ancestor jumps.
class SuffixLinkTree {
 public:
  SuffixLinkTree(const std::int32_t* link, std::int32_t states) : link_(link), states_(states) {
    number_preorder();
    build_lifting();
  }

  std::int32_t entry(std::int32_t state) const { return tin_[state]; }
  std::int32_t exit(std::int32_t state) const { return tout_[state]; }

  // The deepest ancestor-or-self of `state` satisfying `keep`, where keep holds at the
  // root and, along every root path, on a prefix of it; -1 when it fails everywhere.
  template <class Keep>
  std::int32_t deepest_ancestor(std::int32_t state, Keep&& keep) const {
    if (keep(state)) return state;
    std::int32_t c = state;
    for (std::int32_t level = levels_ - 1; level >= 0; --level) {
      const std::int32_t up = up_[static_cast<std::size_t>(c) * levels_ + level];
      if (up != -1 && !keep(up)) c = up;
    }
    return link_[c];
  }

 private:
  void number_preorder() {
    std::vector<std::int32_t> first_child(states_, -1), next_sibling(states_, -1);
    for (std::int32_t state = 1; state < states_; ++state) {
      next_sibling[state] = first_child[link_[state]];
      first_child[link_[state]] = state;
    }
    tin_.assign(states_, 0);
    tout_.assign(states_, 0);
    // Each stack entry is a state whose children are still being walked (cursor = next child).
    std::vector<std::int32_t> stack, cursor(states_, -1);
    std::int32_t counter = 0;
    stack.reserve(static_cast<std::size_t>(states_));
    stack.push_back(0);
    tin_[0] = counter++;
    cursor[0] = first_child[0];
    while (!stack.empty()) {
      const std::int32_t top = stack.back();
      const std::int32_t child = cursor[top];
      if (child == -1) {
        tout_[top] = counter;
        stack.pop_back();
        continue;
      }
      cursor[top] = next_sibling[child];
      tin_[child] = counter++;
      cursor[child] = first_child[child];
      stack.push_back(child);
    }
    // Links that close a cycle leave states the walk from the root never reaches.
    if (counter != states_) [[unlikely]] throw_corrupted();
  }

  // up_[state * levels_ + j] is the 2^j-th ancestor, so one state's jumps share cache lines.
  void build_lifting() {
    levels_ = states_ == 1 ? 1 : 1 + std::bit_width(static_cast<std::uint32_t>(states_ - 1));
    up_.assign(static_cast<std::size_t>(levels_) * states_, -1);
    for (std::int32_t state = 0; state < states_; ++state) up_[static_cast<std::size_t>(state) * levels_] = link_[state];
    for (std::int32_t level = 1; level < levels_; ++level) {
      for (std::int32_t state = 0; state < states_; ++state) {
        const std::int32_t mid = up_[static_cast<std::size_t>(state) * levels_ + level - 1];
        up_[static_cast<std::size_t>(state) * levels_ + level] =
            mid == -1 ? -1 : up_[static_cast<std::size_t>(mid) * levels_ + level - 1];
      }
    }
  }

  const std::int32_t* link_;
  std::int32_t states_;
  std::int32_t levels_ = 1;
  std::vector<std::int32_t> tin_, tout_, up_;
};

// Maximum position over ranges of preorder entries; -1 where nothing is activated.
class MaxSegmentTree {
 public:
  explicit MaxSegmentTree(std::int32_t size)
      : leaves_(std::bit_ceil(static_cast<std::uint32_t>(size))), tree_(2 * static_cast<std::size_t>(leaves_), -1) {}

  void raise(std::int32_t index, std::int64_t value) {
    std::size_t i = leaves_ + static_cast<std::size_t>(index);
    tree_[i] = std::max(tree_[i], value);
    for (i >>= 1; i > 0; i >>= 1) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
  }

  // Maximum over [begin, end).
  std::int64_t max_in(std::int32_t begin, std::int32_t end) const {
    std::int64_t best = -1;
    for (std::size_t lo = leaves_ + begin, hi = leaves_ + end; lo < hi; lo >>= 1, hi >>= 1) {
      if (lo & 1) best = std::max(best, tree_[lo++]);
      if (hi & 1) best = std::max(best, tree_[--hi]);
    }
    return best;
  }

 private:
  std::size_t leaves_;
  std::vector<std::int64_t> tree_;
};

// Per state, over the end positions in its subtree: the first and the latest.
struct SubtreePositions {
  std::vector<std::int64_t> first, latest;
};

SubtreePositions subtree_positions(const std::int32_t* link, const std::int32_t* length, std::int32_t states,
                                   const std::vector<std::int32_t>& end_state) {
  const auto count = static_cast<std::int64_t>(end_state.size());
  SubtreePositions positions{std::vector<std::int64_t>(states, count), std::vector<std::int64_t>(states, -1)};
  for (std::int64_t k = 0; k < count; ++k) {
    positions.first[end_state[k]] = k;
    positions.latest[end_state[k]] = k;
  }
  // Counting sort by length (equal lengths in index order); a child is longer than its
  // parent, so one pass from the longest down carries every value to the root.
  std::vector<std::int32_t> bucket(end_state.size() + 2, 0);
  for (std::int32_t state = 0; state < states; ++state) ++bucket[length[state] + 1];
  for (std::size_t i = 1; i < bucket.size(); ++i) bucket[i] += bucket[i - 1];
  std::vector<std::int32_t> by_length(states);
  for (std::int32_t state = 0; state < states; ++state) by_length[bucket[length[state]]++] = state;
  for (std::int32_t i = states - 1; i >= 1; --i) {
    const std::int32_t state = by_length[i], parent = link[state];
    positions.latest[parent] = std::max(positions.latest[parent], positions.latest[state]);
    positions.first[parent] = std::min(positions.first[parent], positions.first[state]);
  }
  return positions;
}

// The automaton was built over host memory (the root's fields, slots a fresh row should
// have cleared): its tree is used only if every link points into it and every length
// fits the prompt.
void require_sound_tree(const std::int32_t* link, const std::int32_t* length, std::int32_t states,
                        std::int64_t count) {
  if (link[0] != -1) throw_corrupted();
  for (std::int32_t state = 0; state < states; ++state) {
    const bool link_ok = state == 0 || static_cast<std::uint32_t>(link[state]) < static_cast<std::uint32_t>(states);
    if (!link_ok || static_cast<std::uint64_t>(static_cast<std::uint32_t>(length[state])) >
                        static_cast<std::uint64_t>(count)) [[unlikely]] {
      throw_corrupted();
    }
  }
}

// Position k's answer comes from the deepest ancestor A of its end state's link whose
// subtree held an end position before k (an ancestor's first position is never later
// than a descendant's), and the latest such position in A's subtree. Returns the
// source of the last position, -1 when it has none.
std::int64_t answer_positions(const std::int32_t* link, std::int32_t states, const std::vector<std::int32_t>& end_state,
                      const std::vector<std::int64_t>& first, const std::int64_t* history, std::int64_t* out) {
  const SuffixLinkTree tree(link, states);
  MaxSegmentTree latest(states);
  const auto count = static_cast<std::int64_t>(end_state.size());
  std::int64_t source = -1;
  for (std::int64_t k = 0; k < count; ++k) {
    const auto occurred_before = [&](std::int32_t state) { return first[state] < k; };
    const std::int32_t ancestor = tree.deepest_ancestor(link[end_state[k]], occurred_before);
    source = ancestor > 0 ? latest.max_in(tree.entry(ancestor), tree.exit(ancestor)) : -1;
    if (source >= 0) out[k] = history[source + 1];
    latest.raise(tree.entry(end_state[k]), k);
  }
  return source < 0 ? -1 : source;
}

}  // namespace

void SuffixAutomatonRows::prefill_row(std::int64_t row, const std::int64_t* tokens, std::int64_t count,
                                      std::int64_t* out) {
  std::fill(out, out + count, -1);
  if (count == 0) return;
  std::int64_t* history = storage_.history_row(row);
  AutomatonRow automaton = storage_.automaton_row(row);
  NoTreeHooks no_tree;
  AutomatonCounters counters{};
  std::vector<std::int32_t> end_state(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    history[k] = tokens[k];
    counters = extend_automaton(automaton, counters, tokens[k], no_tree, "suffix automaton state capacity exceeded");
    end_state[k] = counters.last;
  }
  const std::int32_t states = counters.size;
  require_sound_tree(automaton.suffix_link, automaton.length, states, count);
  const SubtreePositions positions = subtree_positions(automaton.suffix_link, automaton.length, states, end_state);
  const std::int64_t source = answer_positions(automaton.suffix_link, states, end_state, positions.first, history, out);
  // Every node its own splay tree, hanging from its suffix link by a path-parent pointer.
  const LinkCutRow links = storage_.link_row(row);
  const LatestPositionTag tag = tag_row(row);
  for (std::int32_t state = 0; state < states; ++state) {
    links.left[state] = -1;
    links.right[state] = -1;
    links.parent[state] = automaton.suffix_link[state];
    tag.value[state] = positions.latest[state];
    tag.lazy_valid[state] = 0;
  }
  storage_.store_counters(row, counters);
  sources_[static_cast<std::size_t>(row)] = source;
}

}  // namespace lumo
