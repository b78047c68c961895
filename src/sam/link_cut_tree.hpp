#pragma once

// Link-cut tree over one row's suffix links, stored in host arrays and addressed by
// state index. The tree only moves nodes; what a node carries and how a pending tag
// flows to the children is the Tag policy's business. A policy provides
//
//   void push(std::int32_t node, std::int32_t left, std::int32_t right);
//
// which hands node's pending tag to its splay children (either may be -1) and clears
// it. LatestPositionTag below assigns one latest end position to a whole subtree; a
// state that keeps occurrence lists plugs in its own policy with the same member.

#include <cstdint>

namespace lumo {

// The node links of one row (row-local state indices, -1 for none).
struct LinkCutRow {
  std::int32_t* left;
  std::int32_t* right;
  std::int32_t* parent;  // splay parent, or path-parent for the top of a preferred path
  std::int32_t* stack;   // scratch of one entry per state, used while splaying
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

  void push(std::int32_t node, std::int32_t left, std::int32_t right) const {
    if (lazy_valid[node] == 0) return;
    apply(left, lazy[node]);
    apply(right, lazy[node]);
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

  void push(std::int32_t x) { tag_.push(x, links_.left[x], links_.right[x]); }

  bool is_splay_root(std::int32_t x) const {
    const std::int32_t p = links_.parent[x];
    return p == -1 || (links_.left[p] != x && links_.right[p] != x);
  }

  void rotate(std::int32_t x) {
    std::int32_t* left = links_.left;
    std::int32_t* right = links_.right;
    std::int32_t* parent = links_.parent;
    const std::int32_t p = parent[x];
    const std::int32_t g = parent[p];
    std::int32_t moved;
    if (left[p] == x) {
      moved = right[x];
      left[p] = moved;
      right[x] = p;
    } else {
      moved = left[x];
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

  void splay(std::int32_t x) {
    push_down_to(x);
    while (!is_splay_root(x)) {
      const std::int32_t p = links_.parent[x];
      if (!is_splay_root(p)) {
        const std::int32_t g = links_.parent[p];
        const bool same_side = (links_.left[p] == x) == (links_.left[g] == p);
        rotate(same_side ? p : x);
      }
      rotate(x);
    }
  }

  // Afterwards x roots a splay tree holding exactly the root path to x, with no right child.
  void access(std::int32_t x) {
    std::int32_t last = -1;
    for (std::int32_t y = x; y != -1; y = links_.parent[y]) {
      splay(y);
      links_.right[y] = last;
      if (last != -1) links_.parent[last] = y;
      last = y;
    }
    splay(x);
  }

  void cut_parent(std::int32_t x) {
    access(x);
    const std::int32_t l = links_.left[x];
    links_.left[x] = -1;
    if (l != -1) links_.parent[l] = -1;
  }

  // Hangs x, the root of its represented tree, under p.
  void link(std::int32_t x, std::int32_t p) {
    access(x);
    links_.parent[x] = p;
  }

 private:
  // Tags flow from the splay root down to x before any rotation; no recursion, no allocation.
  void push_down_to(std::int32_t x) {
    std::int32_t* stack = links_.stack;
    std::int32_t depth = 0;
    stack[depth] = x;
    for (std::int32_t node = x; !is_splay_root(node); node = links_.parent[node]) {
      stack[++depth] = links_.parent[node];
    }
    for (; depth >= 0; --depth) push(stack[depth]);
  }

  LinkCutRow links_;
  Tag tag_;
};

}  // namespace lumo
