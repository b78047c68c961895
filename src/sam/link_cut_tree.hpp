#pragma once

// Link-cut tree over one row's suffix links, stored in host arrays and addressed by
// state index. The tree only moves nodes; what a node carries and how a pending tag
// flows to the children is the Tag policy's business. A policy provides
//
//   void push(std::int32_t node, std::int32_t left, std::int32_t right, NodeCheck check);
//
// which hands node's pending tag to its splay children (either may be -1) and clears
// it; the children are host memory, so it passes each through check before using it. LatestPositionTag below assigns one latest end position to a whole subtree; a
// state that keeps occurrence lists plugs in its own policy with the same member.

#include <cstdint>

#include "module/corrupted_state.hpp"

namespace lumo {

// The node links of one row (row-local state indices, -1 for none).
struct LinkCutRow {
  std::int32_t* left;
  std::int32_t* right;
  std::int32_t* parent;  // splay parent, or path-parent for the top of a preferred path
  std::int32_t* stack;   // scratch of one entry per state, used while splaying
  // Nodes are 0 .. node_limit - 1, node_limit at most the length of the arrays above.
  // Links live in host memory: a loaded link outside [-1, node_limit), or a walk longer
  // than the tree can be, throws CorruptedState before it indexes anything.
  std::int32_t node_limit;
};

// Checks a link read from host memory: -1 or a node of the row (one unsigned compare);
// anything else throws CorruptedState.
struct NodeCheck {
  std::int32_t node_limit;

  std::int32_t operator()(std::int32_t id) const {
    if (static_cast<std::uint32_t>(id) + 1u > static_cast<std::uint32_t>(node_limit)) [[unlikely]] {
      throw_corrupted();
    }
    return id;
  }
};

// Assigns (not adds) a position to a splay subtree, lazily.
struct LatestPositionTag {
  std::int64_t* value;
  std::int64_t* lazy;
  std::uint8_t* lazy_valid;

  void apply(std::int32_t node, std::int64_t position) const {
    if (node == -1) return;
    value[node] = position;
    lazy[node] = position;
    lazy_valid[node] = 1;
  }

  void push(std::int32_t node, std::int32_t left, std::int32_t right, NodeCheck check) const {
    if (lazy_valid[node] == 0) return;
    apply(check(left), lazy[node]);
    apply(check(right), lazy[node]);
    lazy_valid[node] = 0;
  }

  // A clone inherits the latest end position of the state it was split from.
  void copy_to_clone(std::int32_t original, std::int32_t clone) const { value[clone] = value[original]; }

  // After access(node): the whole root path of node now ends at `position`.
  void record(std::int32_t node, std::int64_t position) const { apply(node, position); }
};

template <class Tag>
class LinkCutTree {
 public:
  LinkCutTree(const LinkCutRow& links, Tag tag) : links_(links), tag_(tag) {}

  Tag& tag() { return tag_; }
  const LinkCutRow& links() const { return links_; }
  // Narrows the nodes a call may meet (never beyond the arrays' length).
  void limit_nodes(std::int32_t node_limit) { links_.node_limit = node_limit; }

  void push(std::int32_t x) { tag_.push(x, links_.left[x], links_.right[x], checked_node()); }

  // Rotates x above its parent p, whose parent is g (-1, or the path-parent when p is
  // the splay root).
  void rotate(std::int32_t x, std::int32_t p, std::int32_t g) {
    std::int32_t* left = links_.left;
    std::int32_t* right = links_.right;
    std::int32_t* parent = links_.parent;
    std::int32_t moved;
    if (left[p] == x) {
      moved = node(right[x]);
      left[p] = moved;
      right[x] = p;
    } else {
      moved = node(left[x]);
      right[p] = moved;
      left[x] = p;
    }
    if (moved != -1) parent[moved] = p;
    parent[p] = x;
    parent[x] = g;
    if (g != -1) {
      if (left[g] == p) {
        left[g] = x;
      } else if (right[g] == p) {
        right[g] = x;
      }
    }
  }

  // push_down_to notes the path-parent above x's splay path. Rotations write only the
  // path's nodes and the children they move, so x's parent is always on the path or is
  // that path-parent, which is exactly when x has become the splay root. Each round lifts
  // x by one or two levels, so a sound splay tree needs at most as many rounds as x was
  // deep. Every link is checked again as it is loaded: another thread may write the
  // host's arrays while a call runs without the interpreter lock.
  [[gnu::always_inline]] void splay(std::int32_t x) {
    const SplayPath path = push_down_to(x);
    std::int32_t rounds = path.depth;
    for (std::int32_t p = node(links_.parent[x]); p != path.above;) {
      if (--rounds < 0 || p == -1) [[unlikely]] throw_corrupted();
      const std::int32_t g = node(links_.parent[p]);
      if (g == path.above) {
        rotate(x, p, g);
        return;
      }
      if (g == -1) [[unlikely]] throw_corrupted();
      const std::int32_t above_g = node(links_.parent[g]);
      if ((links_.left[p] == x) == (links_.left[g] == p)) {
        rotate(p, g, above_g);
        rotate(x, p, above_g);
      } else {
        rotate(x, p, g);
        rotate(x, g, above_g);
      }
      p = above_g;
    }
  }

  // Afterwards x roots a splay tree holding exactly the root path to x, with no right
  // child. Every round moves to another preferred path, so there are at most as many
  // rounds as nodes.
  void access(std::int32_t x) {
    std::int32_t last = -1;
    std::int32_t rounds = links_.node_limit;
    for (std::int32_t y = x; y != -1; y = node(links_.parent[y])) {
      if (--rounds < 0) [[unlikely]] throw_corrupted();
      splay(y);
      links_.right[y] = last;
      if (last != -1) links_.parent[last] = y;
      last = y;
    }
    splay(x);
  }

  void cut_parent(std::int32_t x) {
    access(x);
    const std::int32_t l = node(links_.left[x]);
    links_.left[x] = -1;
    if (l != -1) links_.parent[l] = -1;
  }

  // Hangs x, the root of its represented tree, under p.
  void link(std::int32_t x, std::int32_t p) {
    access(x);
    links_.parent[x] = p;
  }

 private:
  // A link read from host memory: -1 or a node of the row (one unsigned compare).
  std::int32_t node(std::int32_t id) const { return checked_node()(id); }

  NodeCheck checked_node() const { return NodeCheck{links_.node_limit}; }

  // A node of the row read from host memory where -1 cannot be.
  std::int32_t node_on_path(std::int32_t id) const {
    if (static_cast<std::uint32_t>(id) >= static_cast<std::uint32_t>(links_.node_limit)) [[unlikely]] {
      throw_corrupted();
    }
    return id;
  }

  struct SplayPath {
    std::int32_t depth;  // of x in its splay tree
    std::int32_t above;  // the path-parent of that tree, or -1
  };

  // Tags flow from the splay root down to x before any rotation; no recursion, no
  // allocation. The stack holds at most node_limit entries.
  [[gnu::always_inline]] SplayPath push_down_to(std::int32_t x) {
    std::int32_t* stack = links_.stack;
    std::int32_t depth = 0;
    stack[depth] = x;
    std::int32_t p;
    for (std::int32_t at = x;; at = p) {
      p = node(links_.parent[at]);
      if (p == -1 || (links_.left[p] != at && links_.right[p] != at)) break;
      if (++depth >= links_.node_limit) [[unlikely]] throw_corrupted();
      stack[depth] = p;
    }
    // The stack is host memory too.
    for (std::int32_t level = depth; level >= 0; --level) push(node_on_path(stack[level]));
    return {depth, p};
  }

  LinkCutRow links_;
  Tag tag_;
};

}  // namespace lumo
