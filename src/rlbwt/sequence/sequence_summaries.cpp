/*
 * Maintains the summaries that queries rely on: row counts, smallest LCS, the two largest PA
 * values and symbol histograms. Full rebuilds go bottom up, a leaf from its rows and a node from
 * its direct children, so lower levels must be refreshed first. Single changes instead travel up
 * the parent links. Adding a child splits full nodes on the way up and may add a root, drawing on
 * pending_nodes, which has to be stocked beforehand.
 */
#include <algorithm>

#include "rlbwt/sequence/unified_sequence.hpp"

namespace lumo {
namespace rlbwt {

// Keeps the two largest values in any order of arrival: (9, 4) with 7 becomes (9, 7), and then 12
// makes it (12, 9). A value equal to max_pa fills both places, so falling back to second_pa to
// leave one value out needs distinct PA values.
void UnifiedSequence::merge_top_two(std::uint32_t value, std::uint32_t& max_pa, std::uint32_t& second_pa) {
  if (value >= max_pa) {
    second_pa = max_pa;
    max_pa = value;
  } else if (value > second_pa) {
    second_pa = value;
  }
}

void UnifiedSequence::refresh(Leaf& leaf) {
  // The leaf comes as a reference without an id, so its address decides. The range check goes
  // first because endpoint_leaf must not index past the arena.
  const bool holds_endpoint = endpoint_leaf < leaves.size() && &leaves[endpoint_leaf] == &leaf;
  if (leaf.wide_histogram) {
    // The wide histogram is rebuilt in one go with the endpoint left out; the narrow one is
    // cleared and counted row by row below.
    rebuild_wide_leaf_histogram(leaf, holds_endpoint ? endpoint_offset : kNone);
  } else {
    leaf.symbol_bits = {};
    leaf.symbol_counts.clear();
  }
  // An empty leaf keeps this largest value, which is below no bound, so searches pass it by.
  leaf.min_lcs = 0xFFFFFFFFu;
  leaf.min_lcs_count = 0;
  leaf.max_pa = 0;
  leaf.second_pa = 0;
  std::uint32_t values[kMaxLeafCapacity];
  decode_lcs(leaf, values);
  for (std::uint32_t i = 0; i < leaf.size; ++i) {
    const bool is_endpoint = holds_endpoint && i == endpoint_offset;
    if (!is_endpoint && !leaf.wide_histogram) increment_leaf_histogram(leaf, code_at(leaf, i), code_width);
    if (values[i] < leaf.min_lcs) {
      leaf.min_lcs = values[i];
      // A new minimum restarts the count: LCS values 4, 2, 5, 2 end with minimum 2 and count 2.
      leaf.min_lcs_count = 1;
    } else if (values[i] == leaf.min_lcs) {
      ++leaf.min_lcs_count;
    }
    // The endpoint's field does not hold its PA, which is size - 1, so size must be up to date
    // before this runs.
    const std::uint32_t pa = is_endpoint ? static_cast<std::uint32_t>(size - 1)
                                         : read_pa_field(leaf.pa.data(), i, leaf.pa_bits);
    merge_top_two(pa, leaf.max_pa, leaf.second_pa);
  }
}

void UnifiedSequence::refresh_node(std::uint32_t id) { refresh_node_summaries(id, keeps_histogram(id)); }

// Also rewrites the parent and slot of each child, which is what makes links right after children
// move. Without with_histogram, the old histogram stays as it is.
void UnifiedSequence::refresh_node_summaries(std::uint32_t id, bool with_histogram, bool with_code_counts) {
  Node& node = nodes[id];
  node.size = 0;
  node.min_lcs = 0xFFFFFFFFu;
  node.max_pa = 0;
  node.second_pa = 0;
  if (with_histogram) node.histogram.clear();
  for (std::uint32_t i = 0; i < node.child_count; ++i) {
    const std::uint32_t child = node.children[i];
    std::uint32_t child_size;
    std::uint32_t child_min;
    std::uint32_t child_max;
    std::uint32_t child_second;
    if (node.leaf_children) {
      Leaf& leaf = leaves[child];
      leaf.parent = id;
      leaf.slot = i;
      child_size = leaf.size;
      child_min = leaf.min_lcs;
      child_max = leaf.max_pa;
      child_second = leaf.second_pa;
      if (with_histogram) merge_leaf_histogram(node.histogram, leaf, code_width);
    } else {
      Node& inner = nodes[child];
      inner.parent = id;
      inner.slot = i;
      child_size = inner.size;
      child_min = inner.min_lcs;
      child_max = inner.max_pa;
      child_second = inner.second_pa;
      if (with_histogram) merge_node_histogram(node.histogram, inner.histogram);
    }
    node.sizes[i] = child_size;
    node.size += child_size;
    node.min_lcs = std::min(node.min_lcs, child_min);
    merge_top_two(child_max, node.max_pa, node.second_pa);
    // Both values of a child are merged because the two largest may share one child: (9, 8) and
    // (5, 1) give (9, 8).
    merge_top_two(child_second, node.max_pa, node.second_pa);
  }
  if (with_code_counts) refresh_code_counts(id);
}

// Suits only a PA that is added. A removed one needs a refresh, as no third value is kept to move
// up.
void UnifiedSequence::merge_pa_up(std::uint32_t node, std::uint32_t pa) {
  for (; node != kNone; node = nodes[node].parent) merge_top_two(pa, nodes[node].max_pa, nodes[node].second_pa);
}

std::uint32_t UnifiedSequence::children_min_lcs(const Node& node) const {
  std::uint32_t least = 0xFFFFFFFFu;
  for (std::uint32_t i = 0; i < node.child_count; ++i) least = std::min(least, child_min_lcs(node, i));
  return least;
}

// The leaf's min_lcs must already be updated, with old_min its earlier value. The climb stops at
// the first node whose minimum stayed the same, since nothing above it can change.
void UnifiedSequence::update_min_lcs_up(std::uint32_t leaf, std::uint32_t old_min) {
  std::uint32_t before = old_min;
  std::uint32_t after = leaves[leaf].min_lcs;
  for (std::uint32_t id = leaves[leaf].parent; id != kNone && before != after; id = nodes[id].parent) {
    Node& node = nodes[id];
    const std::uint32_t node_before = node.min_lcs;
    if (after < node.min_lcs) {
      node.min_lcs = after;
    } else if (before == node.min_lcs) {
      // With child minima 3 and 5, raising the 3 to 6 rescans to 5, and the next level sees a
      // change from 3 to 5.
      node.min_lcs = children_min_lcs(node);  // the child that held the minimum went up
    }
    before = node_before;
    after = node.min_lcs;
  }
}

// pending_nodes must not be empty. Appending may move the nodes array, so references taken earlier
// must not be used afterwards.
std::uint32_t UnifiedSequence::take_pending_node() {
  std::unique_ptr<Node> node = std::move(pending_nodes.back());
  pending_nodes.pop_back();
  nodes.push_back(std::move(*node));
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

void UnifiedSequence::grow_root(std::uint32_t left, std::uint32_t right, bool leaf_children) {
  const std::uint32_t id = take_pending_node();
  Node& top = nodes[id];
  top.leaf_children = leaf_children;
  top.child_count = 2;
  top.children[0] = left;
  top.children[1] = right;
  top.parent = kNone;
  // Fills the summaries and points both halves at their new parent.
  refresh_node(id);
  root = id;
  root_is_leaf = false;
}

// Places child right after slot. If the node is full it is split, and the new half becomes the
// child to insert one level up. Every full node on the path takes a pending node, and a split root
// takes one more.
void UnifiedSequence::insert_child_after(std::uint32_t id, std::uint32_t slot, std::uint32_t child) {
  while (true) {
    Node& node = nodes[id];
    if (node.child_count < kNodeFanout) {
      // Moves from the end down so that no id is overwritten before it is copied: with 5 children
      // and slot 2, ids 4 and 3 move up and slot 3 becomes free.
      for (std::uint32_t i = node.child_count; i > slot + 1; --i) node.children[i] = node.children[i - 1];
      node.children[slot + 1] = child;
      ++node.child_count;
      // The subtree's codes are unchanged by a split below, so the histograms
      // from here up stay valid, and so do the counts per child above this node, whose
      // children stay; sizes, links and extrema are rebuilt.
      for (std::uint32_t up = id; up != kNone; up = nodes[up].parent) refresh_node_summaries(up, false, up == id);
      return;
    }
    std::uint32_t ids[kNodeFanout + 1];
    std::copy_n(node.children.begin(), slot + 1, ids);
    ids[slot + 1] = child;
    std::copy(node.children.begin() + slot + 1, node.children.end(), ids + slot + 2);

    const std::uint32_t fresh_id = take_pending_node();
    // Looks the node up again, since taking a pending node may have moved the array that node
    // refers to.
    Node& full = nodes[id];
    Node& fresh = nodes[fresh_id];
    fresh.leaf_children = full.leaf_children;
    fresh.parent = full.parent;
    full.children = {};
    // The fixed shares of 8 and 9 must add up to kNodeFanout + 1, the number of ids gathered
    // above.
    std::copy_n(ids, 8, full.children.begin());
    full.child_count = 8;
    std::copy_n(ids + 8, 9, fresh.children.begin());
    fresh.child_count = 9;
    // Both halves end up below a node, the halves of a split root included.
    refresh_node_summaries(id, true);
    refresh_node_summaries(fresh_id, true);

    if (full.parent == kNone) {
      grow_root(id, fresh_id, false);
      return;
    }
    child = fresh_id;
    // The old half kept its place in the parent, so the new half goes in directly behind it.
    slot = full.slot;
    id = full.parent;
  }
}

}  // namespace rlbwt
}  // namespace lumo
