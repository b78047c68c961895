#pragma once

// Hashed transition store of one automaton row, working in place on host memory.
// The store knows nothing about what automaton states carry, so every automaton
// state class (latest positions, occurrence lists, ...) shares it as is: build a
// TransitionRow over that row's arrays and call the free functions below.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "module/corrupted_state.hpp"

namespace lumo {

// One row of the edge pool and the open-addressing index (row-local indices).
struct TransitionRow {
  std::int32_t* head;         // [states] newest outgoing edge, -1 for none
  std::int64_t* edge_token;   // [edge_capacity]
  std::int32_t* edge_target;  // [edge_capacity]
  std::int32_t* edge_next;    // [edge_capacity] next older edge of the same source, -1 at the end
  std::int32_t* hash_state;   // [hash_capacity] source state, -1 for an empty slot
  std::int64_t* hash_token;   // [hash_capacity]
  std::int32_t* hash_edge;    // [hash_capacity]
  std::int64_t edge_capacity;
  std::int64_t hash_capacity;  // a power of two
  std::vector<std::int32_t>* hash_slots;  // slots occupied since the row was last cleared
};

inline constexpr std::int32_t kNoEdge = -1;

// SplitMix64 output function over (state, token); the row's home slot is its low bits.
inline std::uint64_t transition_hash(std::int32_t state, std::int64_t token) {
  std::uint64_t x = static_cast<std::uint64_t>(token) ^
                    (static_cast<std::uint64_t>(static_cast<std::int64_t>(state)) + 0x9E3779B97F4A7C15ULL);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

inline std::int64_t home_slot(const TransitionRow& row, std::int32_t state, std::int64_t token) {
  return static_cast<std::int64_t>(transition_hash(state, token) &
                                   static_cast<std::uint64_t>(row.hash_capacity - 1));
}

// Slot holding (state, token), or the first empty slot of its probe run, or -1 when
// the table is full and the key is absent. Bounded by the capacity so a full table
// cannot make a probe loop forever.
inline std::int64_t probe_slot(const TransitionRow& row, std::int32_t state, std::int64_t token) {
  const std::int64_t mask = row.hash_capacity - 1;
  std::int64_t slot = home_slot(row, state, token);
  for (std::int64_t probes = 0; probes < row.hash_capacity; ++probes) {
    const std::int32_t owner = row.hash_state[slot];
    if (owner == -1 || (owner == state && row.hash_token[slot] == token)) return slot;
    slot = (slot + 1) & mask;
  }
  return -1;
}

// Edge of the transition (state, token), or kNoEdge. The edge comes from host memory:
// one outside [0, edge_limit) (the edges in use) throws CorruptedState.
inline std::int32_t find_transition(const TransitionRow& row, std::int32_t state, std::int64_t token,
                                    std::int64_t edge_limit) {
  const std::int64_t slot = probe_slot(row, state, token);
  if (slot < 0 || row.hash_state[slot] == -1) return kNoEdge;
  const std::int32_t edge = row.hash_edge[slot];
  if (static_cast<std::uint64_t>(edge) >= static_cast<std::uint64_t>(edge_limit)) [[unlikely]] {
    if (edge == kNoEdge) return kNoEdge;
    throw_corrupted();
  }
  return edge;
}

inline std::int32_t find_transition(const TransitionRow& row, std::int32_t state, std::int64_t token) {
  return find_transition(row, state, token, row.edge_capacity);
}

// Inserts a new transition as edge `edge` (the row's edge count) and returns the new
// edge count. Every check runs before the first write, so a failure changes nothing.
inline std::int32_t add_transition(TransitionRow& row, std::int32_t edge, std::int32_t state,
                                   std::int64_t token, std::int32_t target) {
  if (edge >= row.edge_capacity) throw std::runtime_error("transition capacity exceeded");
  const std::int64_t slot = probe_slot(row, state, token);
  if (slot < 0) throw std::runtime_error("transition capacity exceeded");
  if (row.hash_state[slot] != -1) throw std::runtime_error("duplicate suffix automaton transition");
  row.edge_token[edge] = token;
  row.edge_target[edge] = target;
  row.edge_next[edge] = row.head[state];
  row.head[state] = edge;
  row.hash_state[slot] = state;
  row.hash_token[slot] = token;
  row.hash_edge[slot] = edge;
  row.hash_slots->push_back(static_cast<std::int32_t>(slot));
  return edge + 1;
}

// Points the existing transition (state, token) at a new target.
inline void replace_transition(TransitionRow& row, std::int32_t state, std::int64_t token,
                               std::int32_t target) {
  const std::int32_t edge = find_transition(row, state, token);
  if (edge == kNoEdge) throw std::runtime_error("transition not found");
  row.edge_target[edge] = target;
}

// Calls fn(token, target) for each outgoing edge of state, newest first. The list is
// host memory: an edge outside [0, edge_limit), or a list longer than edge_limit (a
// cycle), throws CorruptedState.
template <class Fn>
void for_each_transition(const TransitionRow& row, std::int32_t state, std::int64_t edge_limit, Fn&& fn) {
  std::int64_t listed = 0;
  for (std::int32_t edge = row.head[state]; edge != kNoEdge; edge = row.edge_next[edge]) {
    if (static_cast<std::uint64_t>(edge) >= static_cast<std::uint64_t>(edge_limit) || ++listed > edge_limit)
        [[unlikely]] {
      throw_corrupted();
    }
    fn(row.edge_token[edge], row.edge_target[edge]);
  }
}

template <class Fn>
void for_each_transition(const TransitionRow& row, std::int32_t state, Fn&& fn) {
  for_each_transition(row, state, row.edge_capacity, fn);
}

// Empties every slot occupied since the last clear; `head` and the edge count are the caller's.
inline void clear_transition_slots(TransitionRow& row) {
  for (const std::int32_t slot : *row.hash_slots) row.hash_state[slot] = -1;
  row.hash_slots->clear();
}

// Empties every slot of the row, whoever wrote it.
inline void clear_every_transition_slot(TransitionRow& row) {
  std::fill_n(row.hash_state, row.hash_capacity, -1);
  row.hash_slots->clear();
}

// The occupied slots of a row as found in host memory, in increasing slot order.
inline void collect_occupied_slots(const std::int32_t* hash_state, std::int64_t hash_capacity,
                                   std::vector<std::int32_t>& slots) {
  slots.clear();
  for (std::int64_t slot = 0; slot < hash_capacity; ++slot) {
    if (hash_state[slot] != -1) slots.push_back(static_cast<std::int32_t>(slot));
  }
}

}  // namespace lumo
