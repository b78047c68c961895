#pragma once

// Online suffix-automaton extension of one row in host memory. What happens to the
// suffix-link tree when links change is delegated to a Hooks policy:
//
//   void link(std::int32_t state, std::int32_t parent);    // a new state hangs under parent
//   void clone(std::int32_t original, std::int32_t clone);  // clone takes over original's payload
//   void split(std::int32_t original, std::int32_t clone, std::int32_t old_parent);
//                                                           // clone goes between original and old_parent
//
// NoTreeHooks builds the bare automaton (offline construction). SuffixLinkTreeHooks<Tag>
// keeps a LinkCutTree<Tag> mirroring the suffix links; its Tag, besides push (see
// link_cut_tree.hpp), provides
//
//   void copy_to_clone(std::int32_t original, std::int32_t clone);
//   void record(std::int32_t node, std::int64_t position);
//
// copy_to_clone is called right after `original` is accessed, so its payload is exact;
// record, called after access(node), gives node's whole root path a new end position.

#include <cstdint>
#include <stdexcept>

#include "module/corrupted_state.hpp"
#include "sam/link_cut_tree.hpp"
#include "sam/transition_store.hpp"

namespace lumo {

struct AutomatonRow {
  std::int32_t* suffix_link;  // [states] -1 for the root
  std::int32_t* length;       // [states] longest string of the state
  std::int64_t state_capacity;
  TransitionRow transitions;
};

struct AutomatonCounters {
  std::int32_t last = 0;
  std::int32_t size = 1;
  std::int32_t edge_count = 0;
};

struct NoTreeHooks {
  void link(std::int32_t, std::int32_t) {}
  void clone(std::int32_t, std::int32_t) {}
  void split(std::int32_t, std::int32_t, std::int32_t) {}
};

template <class Tag>
class SuffixLinkTreeHooks {
 public:
  explicit SuffixLinkTreeHooks(LinkCutTree<Tag>& tree) : tree_(tree) {}

  void link(std::int32_t state, std::int32_t parent) { tree_.link(state, parent); }

  void clone(std::int32_t original, std::int32_t clone) {
    tree_.access(original);
    tree_.tag().copy_to_clone(original, clone);
  }

  // The clone is attached before the original is cut, so the tree never loses a subtree.
  void split(std::int32_t original, std::int32_t clone, std::int32_t old_parent) {
    tree_.link(clone, old_parent);
    tree_.cut_parent(original);
    tree_.link(original, clone);
  }

 private:
  LinkCutTree<Tag>& tree_;
};

// A state id loaded from host memory during a step that creates state `cur`: -1 or one
// of the states 0 .. cur - 1 (one unsigned compare).
inline std::int32_t existing_or_none(std::int32_t id, std::int32_t cur) {
  if (static_cast<std::uint32_t>(id) + 1u > static_cast<std::uint32_t>(cur)) [[unlikely]] throw_corrupted();
  return id;
}

// Lengths are host memory too; an overflowing one must not be undefined behaviour.
inline std::int32_t length_plus_one(std::int32_t length) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(length) + 1u);
}

// Extends the automaton by one token. Returns the counters after the step (the new
// state is their `last`); the caller stores them, so a failure leaves the row's
// counters describing the previous step. `before` must be sound (1 <= size <= the
// state capacity, 0 <= last < size, 0 <= edge_count <= the edge capacity); every id
// read from the row is checked against it before it indexes anything, and the
// suffix-link walk is bounded by the number of states.
template <class Hooks>
AutomatonCounters extend_automaton(AutomatonRow& row, const AutomatonCounters& before,
                                   std::int64_t token, Hooks& hooks,
                                   const char* state_capacity_message) {
  std::int32_t* link = row.suffix_link;
  std::int32_t* length = row.length;
  TransitionRow& store = row.transitions;
  std::int32_t p = before.last;
  const std::int32_t cur = before.size;
  std::int32_t edges = before.edge_count;
  if (cur >= row.state_capacity) throw std::runtime_error(state_capacity_message);
  length[cur] = length_plus_one(length[p]);
  std::int32_t next = cur + 1;
  // A walk down the suffix links meets each existing state at most once (the state where
  // the redirection starts is counted twice, hence the one to spare).
  std::int32_t walk = cur + 1;
  while (p != -1) {
    if (--walk < 0) [[unlikely]] throw_corrupted();
    const std::int32_t edge = find_transition(store, p, token, edges);
    if (edge == kNoEdge) {
      edges = add_transition(store, edges, p, token, cur);
      p = existing_or_none(link[p], cur);
      continue;
    }
    const std::int32_t q = store.edge_target[edge];
    if (static_cast<std::uint32_t>(q) >= static_cast<std::uint32_t>(cur)) [[unlikely]] throw_corrupted();
    if (length_plus_one(length[p]) == length[q]) {
      link[cur] = q;
      hooks.link(cur, q);
      return {cur, next, edges};
    }
    const std::int32_t clone = cur + 1;
    if (clone >= row.state_capacity) throw std::runtime_error(state_capacity_message);
    length[clone] = length_plus_one(length[p]);
    const std::int32_t old_parent = existing_or_none(link[q], cur);
    link[clone] = old_parent;
    hooks.clone(q, clone);
    const std::int32_t edges_before_clone = edges;
    for_each_transition(store, q, edges_before_clone, [&](std::int64_t edge_token, std::int32_t target) {
      edges = add_transition(store, edges, clone, edge_token, target);
    });
    while (p != -1) {
      const std::int32_t redirected = find_transition(store, p, token, edges);
      if (redirected == kNoEdge || store.edge_target[redirected] != q) break;
      store.edge_target[redirected] = clone;  // the edge is already found; no second probe
      p = existing_or_none(link[p], cur);
      if (--walk < 0) [[unlikely]] throw_corrupted();
    }
    link[q] = clone;
    hooks.split(q, clone, old_parent);
    link[cur] = clone;
    hooks.link(cur, clone);
    next = cur + 2;
    return {cur, next, edges};
  }
  link[cur] = 0;
  hooks.link(cur, 0);
  return {cur, next, edges};
}

}  // namespace lumo
