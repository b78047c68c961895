#pragma once

// Host-like arrays for the suffix-automaton tests, laid out and initialised the way
// the Python host class does it, plus a brute-force answer oracle.

#include <cstdint>
#include <vector>

#include "sam/suffix_automaton_rows.hpp"

namespace lumo::testing {

struct SamHostRows {
  SamShape shape;
  std::vector<std::int64_t> history, edge_token, hash_token, lct_value, lct_lazy;
  std::vector<std::int32_t> head, edge_target, edge_next, hash_state, hash_edge, suffix_link, length, lct_left,
      lct_right, lct_parent, lct_stack, last, size, edge_count;
  std::vector<std::uint8_t> lct_lazy_valid;

  SamHostRows(std::int64_t batch, std::int64_t max_length, std::int64_t states, std::int64_t edges,
              std::int64_t slots)
      : shape{batch, max_length, states, edges, slots},
        history(batch * max_length, 0),
        edge_token(batch * edges, 0),
        hash_token(batch * slots, 0),
        lct_value(batch * states, -1),
        lct_lazy(batch * states, -1),
        head(batch * states, -1),
        edge_target(batch * edges, -1),
        edge_next(batch * edges, -1),
        hash_state(batch * slots, -1),
        hash_edge(batch * slots, -1),
        suffix_link(batch * states, -1),
        length(batch * states, 0),
        lct_left(batch * states, -1),
        lct_right(batch * states, -1),
        lct_parent(batch * states, -1),
        lct_stack(batch * states, 0),
        last(batch, 0),
        size(batch, 1),
        edge_count(batch, 0),
        lct_lazy_valid(batch * states, 0) {}

  // Capacities that any text of max_length tokens fits in.
  static SamHostRows roomy(std::int64_t batch, std::int64_t max_length) {
    const std::int64_t edges = 3 * max_length + 4;
    std::int64_t slots = 1;
    while (slots < 2 * edges) slots <<= 1;
    return SamHostRows(batch, max_length, 2 * max_length + 2, edges, slots);
  }

  SamHostArrays arrays() {
    return {history.data(),   edge_token.data(), hash_token.data(), lct_value.data(),   lct_lazy.data(),
            head.data(),      edge_target.data(), edge_next.data(), hash_state.data(),  hash_edge.data(),
            suffix_link.data(), length.data(),   lct_left.data(),   lct_right.data(),   lct_parent.data(),
            lct_stack.data(), last.data(),       size.data(),       edge_count.data(),  lct_lazy_valid.data()};
  }
};

// For each i: the token after the most recent earlier end of the longest suffix of
// text[0..i] that ended before i, or -1. Quadratic and obviously right.
inline std::vector<std::int64_t> brute_force_answers(const std::vector<std::int64_t>& text) {
  std::vector<std::int64_t> answers;
  std::vector<std::int64_t> previous;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::vector<std::int64_t> match(i, 0);
    std::int64_t best = 0;
    std::int64_t source = -1;
    for (std::size_t j = 0; j < i; ++j) {
      if (text[j] == text[i]) match[j] = (j > 0 ? previous[j - 1] : 0) + 1;
      if (match[j] > 0 && match[j] >= best) {
        best = match[j];
        source = static_cast<std::int64_t>(j);
      }
    }
    answers.push_back(source < 0 ? -1 : text[source + 1]);
    previous = match;
  }
  return answers;
}

}  // namespace lumo::testing
