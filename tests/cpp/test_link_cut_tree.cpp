#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sam/link_cut_tree.hpp"

namespace lumo {
namespace {

// A forest of n nodes in its own arrays, next to a plain parent/value model of it.
struct Forest {
  explicit Forest(std::int32_t n)
      : left(n, -1), right(n, -1), parent(n, -1), stack(n, 0), value(n, -1), lazy(n, -1), lazy_valid(n, 0),
        model_parent(n, -1), model_value(n, -1),
        tree(LinkCutRow{left.data(), right.data(), parent.data(), stack.data(), n},
             LatestPositionTag{value.data(), lazy.data(), lazy_valid.data()}) {}

  std::vector<std::int32_t> left, right, parent, stack;
  std::vector<std::int64_t> value, lazy;
  std::vector<std::uint8_t> lazy_valid;
  std::vector<std::int32_t> model_parent;
  std::vector<std::int64_t> model_value;
  LinkCutTree<LatestPositionTag> tree;

  void link(std::int32_t x, std::int32_t p) {
    tree.link(x, p);
    model_parent[x] = p;
  }
  void reparent(std::int32_t x, std::int32_t p) {
    tree.cut_parent(x);
    link(x, p);
  }
  void assign_root_path(std::int32_t x, std::int64_t v) {
    tree.access(x);
    tree.tag().apply(x, v);
    for (std::int32_t y = x; y != -1; y = model_parent[y]) model_value[y] = v;
  }
  bool model_ancestor(std::int32_t a, std::int32_t x) const {
    for (std::int32_t y = x; y != -1; y = model_parent[y]) {
      if (y == a) return true;
    }
    return false;
  }
  std::vector<std::int32_t> model_root_path(std::int32_t x) const {
    std::vector<std::int32_t> path;
    for (std::int32_t y = model_parent[x]; y != -1; y = model_parent[y]) path.insert(path.begin(), y);
    return path;
  }
  void in_order(std::int32_t x, std::vector<std::int32_t>& out) const {
    if (x == -1) return;
    in_order(left[x], out);
    out.push_back(x);
    in_order(right[x], out);
  }
  // After access(x): x has no right child and its left subtree is its root path by depth.
  std::vector<std::int32_t> accessed_path(std::int32_t x) {
    tree.access(x);
    EXPECT_EQ(right[x], -1);
    std::vector<std::int32_t> path;
    in_order(left[x], path);
    return path;
  }
};

TEST(LinkCutTree, ApplyToNoNodeChangesNothing) {
  Forest f(3);
  f.tree.tag().apply(-1, 7);
  EXPECT_EQ(f.value, std::vector<std::int64_t>(3, -1));
  EXPECT_EQ(f.lazy_valid, std::vector<std::uint8_t>(3, 0));
}

TEST(LinkCutTree, AccessedRootHasNoChildren) {
  Forest f(4);
  f.link(1, 0);
  f.link(2, 1);
  f.link(3, 0);
  f.tree.access(2);
  f.tree.access(0);
  EXPECT_EQ(f.left[0], -1);
  EXPECT_EQ(f.right[0], -1);
}

TEST(LinkCutTree, PendingTagReachesTheAccessedNodeAndOnlyThePath) {
  Forest f(6);  // chain 0-1-2-3 with 4 under 1 and 5 under 3
  f.link(1, 0);
  f.link(2, 1);
  f.link(3, 2);
  f.link(4, 1);
  f.link(5, 3);
  f.assign_root_path(3, 42);
  // The tag sits at 3 and is still owed to the ancestors until they are visited.
  for (const std::int32_t x : {2, 1, 0}) {
    f.tree.access(x);
    EXPECT_EQ(f.value[x], 42) << x;
  }
  f.tree.access(4);
  EXPECT_EQ(f.value[4], -1);
  f.tree.access(5);
  EXPECT_EQ(f.value[5], -1);
}

TEST(LinkCutTree, CutDetachesTheSubtree) {
  Forest f(5);
  f.link(1, 0);
  f.link(2, 1);
  f.link(3, 2);
  f.link(4, 3);
  f.tree.access(4);
  f.tree.cut_parent(2);
  EXPECT_TRUE(f.accessed_path(2).empty());
  EXPECT_EQ(f.accessed_path(4), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(f.accessed_path(1), (std::vector<std::int32_t>{0}));
  f.assign_root_path(1, 9);
  f.tree.access(2);
  EXPECT_EQ(f.value[2], -1);
}

// Random growth, reparenting and root-path assignment, checked against the plain model:
// every accessed node must show its model value and its exact root path.
// The links and the splay stack are host memory, which another thread may write while
// a splay runs: this policy's first push writes an id outside the row into the stack
// entries the splay has yet to read back, and the links of the next node's parent.
struct Scribbler {
  std::int32_t* stack;
  std::int32_t* parent;
  std::int32_t victim;  // -1: the stack
  mutable bool done = false;

  void push(std::int32_t, std::int32_t, std::int32_t, NodeCheck) const {
    if (done) return;
    done = true;
    if (victim == -1) {
      stack[0] = 1 << 30;
    } else {
      parent[victim] = 1 << 30;
    }
  }
};

TEST(LinkCutTree, LinksAndStackWrittenDuringASplayAreCheckedWhereTheyAreRead) {
  for (const std::int32_t victim : {-1, 0, 1}) {
    // The splay chain 0 - 1 - 2 (each node the left child of the next).
    std::vector<std::int32_t> left{-1, 0, 1}, right(3, -1), parent{1, 2, -1}, stack(3, 0);
    LinkCutTree<Scribbler> tree(LinkCutRow{left.data(), right.data(), parent.data(), stack.data(), 3},
                                Scribbler{stack.data(), parent.data(), victim});
    EXPECT_THROW(tree.access(0), CorruptedState) << "victim " << victim;
  }
}

TEST(LinkCutTree, MatchesAPlainParentArrayOnRandomOperations) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    const std::int32_t n = 300;
    Forest f(n);
    std::mt19937 rng(seed);
    std::int32_t nodes = 1;
    for (int op = 0; op < 4000; ++op) {
      const auto pick = [&] { return static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(nodes)); };
      switch (rng() % 4) {
        case 0:
          if (nodes < n) {
            f.link(nodes, pick());
            ++nodes;
          }
          break;
        case 1: {
          const std::int32_t x = pick(), p = pick();
          if (x != 0 && !f.model_ancestor(x, p)) f.reparent(x, p);
          break;
        }
        case 2:
          f.assign_root_path(pick(), op);
          break;
        default: {
          const std::int32_t x = pick();
          ASSERT_EQ(f.accessed_path(x), f.model_root_path(x)) << "seed " << seed << " op " << op;
          ASSERT_EQ(f.value[x], f.model_value[x]) << "seed " << seed << " op " << op;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumo
