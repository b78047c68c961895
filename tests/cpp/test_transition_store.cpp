/*
 * Checks a store of automaton transitions that keeps its edges twice: in a linked list per state
 * and in an open-addressing hash table keyed by state and token. Store owns the arrays and hands
 * out a row of raw pointers to them, on which the free functions work. The tests follow a
 * transition through both structures, including collisions, wrap-around, retargeting and clearing.
 * Failed calls are compared with a snapshot taken before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sam/transition_store.hpp"

namespace lumo {
namespace {

// One row's store over owned vectors.
struct Store {
  // Three groups of parallel arrays: head has an entry per state, the edge arrays one per edge and
  // the hash arrays one per slot. The vector slots lists the occupied hash slots in order of
  // insertion.
  std::vector<std::int32_t> head, edge_target, edge_next, hash_state, hash_edge, slots;
  std::vector<std::int64_t> edge_token, hash_token;
  TransitionRow row;

  // Links, targets and states start at -1, which means none or empty. Tokens start at 0, a legal
  // key, so a slot's occupancy has to be read from hash_state and not from hash_token.
  Store(std::int64_t states, std::int64_t edges, std::int64_t hash_slots)
      : head(states, -1), edge_target(edges, -1), edge_next(edges, -1), hash_state(hash_slots, -1),
        hash_edge(hash_slots, -1), edge_token(edges, 0), hash_token(hash_slots, 0) {
    // The row points into this object's own vectors, so they must not be resized, and a copied
    // Store would still refer to the arrays of the first.
    row = {head.data(),       edge_token.data(), edge_target.data(), edge_next.data(), hash_state.data(),
           hash_token.data(), hash_edge.data(),  edges,              hash_slots,       &slots};
  }

  std::int32_t add(std::int32_t state, std::int64_t token, std::int32_t target) {
    // If add_transition throws, the assignment does not happen and edges_used keeps its value.
    edges_used = add_transition(row, edges_used, state, token, target);
    return edges_used;
  }

  // Everything a failed call must leave alone.
  auto snapshot() const {
    // make_tuple copies the vectors, so a snapshot is independent of later changes and compares by
    // content.
    return std::make_tuple(head, edge_target, edge_next, hash_state, hash_edge, edge_token, hash_token, slots);
  }

  std::int32_t edges_used = 0;
};

// Tokens whose home slot for `state` is `slot`.
std::vector<std::int64_t> tokens_homed_at(const TransitionRow& row, std::int32_t state, std::int64_t slot,
                                          std::size_t count) {
  std::vector<std::int64_t> tokens;
  for (std::int64_t token = 0; tokens.size() < count; ++token) {
    // The home slot depends on the state as well, so the tokens found here collide for this state
    // only.
    if (home_slot(row, state, token) == slot) tokens.push_back(token);
  }
  return tokens;
}

TEST(TransitionHash, KnownMixedValuesAndHomeSlots) {
  EXPECT_EQ(transition_hash(0, 0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(transition_hash(1, 0), 0x910A2DEC89025CC1ULL);
  Store small(2, 4, 8), large(2, 4, 1024);
  // The expected slots are the low bits of the hash: 0xDAF ends in binary 111, giving 7 of 8
  // slots, and its low ten bits give 431 of 1024.
  EXPECT_EQ(home_slot(small.row, 0, 0), 7);
  EXPECT_EQ(home_slot(large.row, 0, 0), 431);
  EXPECT_EQ(home_slot(small.row, 1, 0), 1);
}

TEST(TransitionStore, NewestEdgeHeadsTheStateList) {
  Store store(4, 8, 16);
  store.add(0, 5, 1);
  store.add(0, 7, 2);
  EXPECT_EQ(store.head[0], 1);
  // Edge 1 was added last and links to edge 0, where the list ends.
  EXPECT_EQ(store.edge_next[1], 0);
  EXPECT_EQ(store.edge_next[0], -1);
  std::vector<std::pair<std::int64_t, std::int32_t>> listed;
  for_each_transition(store.row, 0, [&](std::int64_t token, std::int32_t target) { listed.emplace_back(token, target); });
  EXPECT_EQ(listed, (std::vector<std::pair<std::int64_t, std::int32_t>>{{7, 2}, {5, 1}}));
  EXPECT_EQ(find_transition(store.row, 0, 5), 0);
  EXPECT_EQ(find_transition(store.row, 0, 7), 1);
  EXPECT_EQ(find_transition(store.row, 1, 5), kNoEdge);
}

TEST(TransitionStore, CollidingKeysProbeLinearlyAndWrapAround) {
  // Home 3 fills slots 3, 4 and 5; home 15 fills 15 and then wraps to 0 and 1.
  for (const std::int64_t home : {std::int64_t{3}, std::int64_t{15}}) {
    Store store(2, 8, 16);
    const auto tokens = tokens_homed_at(store.row, 0, home, 3);
    for (std::size_t i = 0; i < tokens.size(); ++i) store.add(0, tokens[i], static_cast<std::int32_t>(i));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::int64_t slot = (home + static_cast<std::int64_t>(i)) & 15;
      EXPECT_EQ(store.hash_state[slot], 0) << "home " << home << " key " << i;
      EXPECT_EQ(store.hash_token[slot], tokens[i]);
      // Edges are numbered in order of insertion, so key i is found as edge i.
      EXPECT_EQ(find_transition(store.row, 0, tokens[i]), static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(store.slots, (std::vector<std::int32_t>{static_cast<std::int32_t>(home),
                                                      static_cast<std::int32_t>((home + 1) & 15),
                                                      static_cast<std::int32_t>((home + 2) & 15)}));
  }
}

TEST(TransitionStore, TokensAreFullSixtyFourBitKeys) {
  Store store(2, 8, 16);
  // The first two tokens share their low 32 bits, so a key cut to 32 bits would confuse them.
  const std::vector<std::int64_t> tokens = {1, 1 + (std::int64_t{1} << 32), -1, std::int64_t{1} << 62};
  for (std::size_t i = 0; i < tokens.size(); ++i) store.add(0, tokens[i], static_cast<std::int32_t>(i));
  for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(find_transition(store.row, 0, tokens[i]), static_cast<std::int32_t>(i));
  EXPECT_EQ(find_transition(store.row, 0, 1 + (std::int64_t{1} << 31)), kNoEdge);
}

TEST(TransitionStore, RetargetChangesOnlyTheEdgeTarget) {
  Store store(4, 8, 16);
  store.add(2, 9, 1);
  const auto hash_before = store.hash_state;
  replace_transition(store.row, 2, 9, 3);
  EXPECT_EQ(store.edge_target[0], 3);
  // The table stores an edge index, not a target, so retargeting needs no change there.
  EXPECT_EQ(store.hash_state, hash_before);
  EXPECT_EQ(store.head[2], 0);
}

struct FailureCase {
  const char* name;
  std::int64_t edges;
  std::int64_t slots;
  int prepared;  // transitions (0, t) for t < prepared added first
  bool replace;  // retarget instead of insert
  std::int64_t token;
  const char* message;
};

TEST(TransitionStore, FailuresReportAndChangeNothing) {
  // With four slots and four entries there is no empty slot to end a probe, so the full-table
  // cases also require the search to stop after one round.
  const FailureCase cases[] = {
      {"edge pool full", 2, 8, 2, false, 100, "transition capacity exceeded"},
      {"hash table full", 8, 4, 4, false, 100, "transition capacity exceeded"},
      {"duplicate key", 8, 16, 3, false, 1, "duplicate suffix automaton transition"},
      {"retarget absent key", 8, 16, 3, true, 100, "transition not found"},
      {"retarget in a full table", 8, 4, 4, true, 100, "transition not found"},
  };
  for (const FailureCase& c : cases) {
    Store store(2, c.edges, c.slots);
    for (int t = 0; t < c.prepared; ++t) store.add(0, t, 1);
    const auto before = store.snapshot();
    try {
      if (c.replace) {
        replace_transition(store.row, 0, c.token, 1);
      } else {
        add_transition(store.row, store.edges_used, 0, c.token, 1);
      }
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    EXPECT_TRUE(store.snapshot() == before) << c.name;
    // The prepared tokens 0, 1, 2 became edges 0, 1, 2, so the duplicate token 1 must still be
    // edge 1. Token 100 was never stored and must stay absent.
    EXPECT_EQ(find_transition(store.row, 0, c.token), c.replace || c.prepared <= c.token ? kNoEdge : static_cast<std::int32_t>(c.token)) << c.name;
  }
}

TEST(TransitionStore, ClearingEmptiesExactlyTheOccupiedSlots) {
  Store store(4, 16, 32);
  for (int t = 0; t < 10; ++t) store.add(t % 3, t, 1);
  std::vector<std::int32_t> occupied;
  collect_occupied_slots(store.hash_state.data(), 32, occupied);
  std::vector<std::int32_t> listed = store.slots;
  // The scan of the table yields slots in ascending order while the store lists them by insertion,
  // hence the sort.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(occupied, listed);
  clear_transition_slots(store.row);
  EXPECT_EQ(store.hash_state, std::vector<std::int32_t>(32, -1));
  EXPECT_TRUE(store.slots.empty());
}

}  // namespace
}  // namespace lumo
