// Offline prefill of one row: build the bare automaton, answer every position from the
// finished suffix-link tree, then lay down the link-cut tree that stepping would leave.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "sam/suffix_automaton_rows.hpp"

namespace lumo {
namespace {

// Preorder numbering and ancestor queries over a suffix-link tree rooted at state 0.
class SuffixLinkTree {
 public:
  SuffixLinkTree(const std::int32_t* link, std::int32_t states) : link_(link), states_(states) {
    number_preorder();
    build_lifting();
  }

  std::int32_t entry(std::int32_t state) const { return tin_[state]; }
  std::int32_t exit(std::int32_t state) const { return tout_[state]; }
  std::int32_t state_at(std::int32_t entry) const { return order_[entry]; }

  bool in_subtree(std::int32_t state, std::int32_t ancestor) const {
    return tin_[ancestor] <= tin_[state] && tout_[state] <= tout_[ancestor];
  }

  std::int32_t lowest_common_ancestor(std::int32_t a, std::int32_t b) const {
    if (in_subtree(b, a)) return a;
    if (in_subtree(a, b)) return b;
    std::int32_t c = a;
    for (std::int32_t level = levels_ - 1; level >= 0; --level) {
      const std::int32_t up = up_[static_cast<std::size_t>(level) * states_ + c];
      if (up != -1 && !in_subtree(b, up)) c = up;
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
    order_.assign(states_, 0);
    // Each stack entry is a state whose children are still being walked (cursor = next child).
    std::vector<std::int32_t> stack, cursor(states_, -1);
    std::int32_t counter = 0;
    stack.push_back(0);
    tin_[0] = counter;
    order_[counter++] = 0;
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
      tin_[child] = counter;
      order_[counter++] = child;
      cursor[child] = first_child[child];
      stack.push_back(child);
    }
  }

  void build_lifting() {
    levels_ = states_ == 1 ? 1 : 1 + std::bit_width(static_cast<std::uint32_t>(states_ - 1));
    up_.resize(static_cast<std::size_t>(levels_) * states_);
    std::copy(link_, link_ + states_, up_.begin());
    for (std::int32_t level = 1; level < levels_; ++level) {
      const std::int32_t* below = up_.data() + static_cast<std::size_t>(level - 1) * states_;
      std::int32_t* here = up_.data() + static_cast<std::size_t>(level) * states_;
      for (std::int32_t state = 0; state < states_; ++state) {
        const std::int32_t mid = below[state];
        here[state] = mid == -1 ? -1 : below[mid];
      }
    }
  }

  const std::int32_t* link_;
  std::int32_t states_;
  std::int32_t levels_ = 1;
  std::vector<std::int32_t> tin_, tout_, order_, up_;
};

// Counts of activated preorder entries, with k-th activated entry lookup.
class Fenwick {
 public:
  explicit Fenwick(std::int32_t size) : tree_(static_cast<std::size_t>(size) + 1, 0) {}

  void add_one(std::int32_t index) {
    for (std::size_t i = static_cast<std::size_t>(index) + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }

  // Activated entries with index < end.
  std::int32_t count_before(std::int32_t end) const {
    std::int32_t total = 0;
    for (std::size_t i = static_cast<std::size_t>(end); i > 0; i -= i & (~i + 1)) total += tree_[i];
    return total;
  }

  // Index of the k-th activated entry (k >= 1 and at most the number activated).
  std::int32_t find_kth(std::int32_t k) const {
    std::size_t position = 0;
    for (std::size_t step = std::bit_floor(tree_.size() - 1); step > 0; step >>= 1) {
      if (position + step < tree_.size() && tree_[position + step] < k) {
        position += step;
        k -= tree_[position];
      }
    }
    return static_cast<std::int32_t>(position);
  }

 private:
  std::vector<std::int32_t> tree_;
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

// Position k's answer: the deepest ancestor of its link whose subtree holds an earlier
// end state, and the latest such end position in it.
void answer_positions(const std::int32_t* link, const std::int32_t* length, std::int32_t states,
                      const std::vector<std::int32_t>& end_state, const std::int64_t* history,
                      std::int64_t* out) {
  const SuffixLinkTree tree(link, states);
  Fenwick activated(states);
  MaxSegmentTree latest(states);
  const auto count = static_cast<std::int64_t>(end_state.size());
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int32_t parent = link[end_state[k]];
    const std::int32_t at_or_before = activated.count_before(tree.entry(parent) + 1);
    std::int32_t ancestor = 0;
    if (at_or_before >= 1) {
      ancestor = tree.lowest_common_ancestor(parent, tree.state_at(activated.find_kth(at_or_before)));
    }
    const std::int32_t before = activated.count_before(tree.entry(parent));
    if (before < k) {
      const std::int32_t next = tree.lowest_common_ancestor(parent, tree.state_at(activated.find_kth(before + 1)));
      if (length[next] > length[ancestor]) ancestor = next;
    }
    if (ancestor != 0) {
      const std::int64_t source = latest.max_in(tree.entry(ancestor), tree.exit(ancestor));
      if (source >= 0) out[k] = history[source + 1];
    }
    activated.add_one(tree.entry(end_state[k]));
    latest.raise(tree.entry(end_state[k]), k);
  }
}

// Latest end position per state: the largest position whose end state lies in its subtree.
std::vector<std::int64_t> latest_end_positions(const std::int32_t* link, const std::int32_t* length,
                                               std::int32_t states, const std::vector<std::int32_t>& end_state) {
  std::vector<std::int64_t> latest(states, -1);
  for (std::size_t k = 0; k < end_state.size(); ++k) latest[end_state[k]] = static_cast<std::int64_t>(k);
  // Counting sort by length; children are longer than their parents, so a descending pass suffices.
  std::vector<std::int32_t> bucket(end_state.size() + 2, 0);
  for (std::int32_t state = 0; state < states; ++state) ++bucket[length[state] + 1];
  for (std::size_t i = 1; i < bucket.size(); ++i) bucket[i] += bucket[i - 1];
  std::vector<std::int32_t> by_length(states);
  for (std::int32_t state = 0; state < states; ++state) by_length[bucket[length[state]]++] = state;
  for (std::int32_t i = states - 1; i >= 1; --i) {
    const std::int32_t state = by_length[i];
    latest[link[state]] = std::max(latest[link[state]], latest[state]);
  }
  return latest;
}

}  // namespace

void SuffixAutomatonRows::prefill_row(std::int64_t row, const std::int64_t* tokens, std::int64_t count,
                                      std::int64_t* out) {
  std::fill(out, out + count, -1);
  if (count == 0) return;
  std::int64_t* history = arrays_.history + row * shape_.max_length;
  AutomatonRow automaton = automaton_row(row);
  NoTreeHooks no_tree;
  AutomatonCounters counters{};
  std::vector<std::int32_t> end_state(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    history[k] = tokens[k];
    counters = extend_automaton(automaton, counters, tokens[k], no_tree, "suffix automaton state capacity exceeded");
    end_state[k] = counters.last;
  }
  const std::int32_t states = counters.size;
  answer_positions(automaton.suffix_link, automaton.length, states, end_state, history, out);

  const std::vector<std::int64_t> latest = latest_end_positions(automaton.suffix_link, automaton.length, states, end_state);
  // Every node its own splay tree, hanging from its suffix link by a path-parent pointer.
  const std::int64_t base = row * shape_.state_capacity;
  for (std::int32_t state = 0; state < states; ++state) {
    arrays_.lct_left[base + state] = -1;
    arrays_.lct_right[base + state] = -1;
    arrays_.lct_parent[base + state] = automaton.suffix_link[state];
    arrays_.lct_value[base + state] = latest[state];
    arrays_.lct_lazy_valid[base + state] = 0;
  }
  store_counters(row, counters);
}

}  // namespace lumo
