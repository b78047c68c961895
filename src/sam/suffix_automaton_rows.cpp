/*
 * Runs the suffix automaton one row at a time, predicting the next token from the latest earlier
 * occurrence of the longest suffix seen before. A step extends the row through the storage, then
 * follows the new state's suffix link and asks the link-cut tree for that state's latest end
 * position. That end becomes the row's source, which a later draft copies from and a reset sets
 * back to -1.
 */
#include "sam/suffix_automaton_rows.hpp"

#include "module/continuation.hpp"

namespace lumo {
namespace {

AutomatonArrays automaton_arrays(const SamHostArrays& a) {
  return {a.history,     a.head,   a.edge_token, a.edge_target, a.edge_next,  a.hash_state,
          a.hash_token,  a.hash_edge, a.suffix_link, a.length,    a.lct_left,   a.lct_right,
          a.lct_parent,  a.lct_stack, a.last,      a.size,        a.edge_count};
}

}  // namespace

SuffixAutomatonRows::SuffixAutomatonRows(const SamHostArrays& arrays, const SamShape& shape)
    : arrays_(arrays), storage_(automaton_arrays(arrays), shape),
      sources_(static_cast<std::size_t>(shape.batch_size), -1) {}

LatestPositionTag SuffixAutomatonRows::tag_row(std::int64_t row) const {
  const std::int64_t s = row * storage_.shape().state_capacity;
  return {arrays_.lct_value + s, arrays_.lct_lazy + s, arrays_.lct_lazy_valid + s};
}

LinkCutTree<LatestPositionTag> SuffixAutomatonRows::tree_row(std::int64_t row) {
  return {storage_.link_row(row), tag_row(row)};
}

std::int64_t SuffixAutomatonRows::step_row(std::int64_t row, std::int64_t token, std::int64_t position) {
  LinkCutTree<LatestPositionTag> tree = tree_row(row);
  const std::int64_t* history = storage_.history_row(row);
  std::int64_t source = -1;
  const std::int64_t answer =
      storage_.step_row(row, tree, token, position, [&](const AutomatonRow& automaton, std::int32_t cur) {
        // Link 0 is the root, the empty string: no non-empty suffix of the text has occurred
        // before, so there is nothing to predict from.
        const std::int32_t link = automaton.suffix_link[cur];
        if (link == 0) return std::int64_t{-1};
        tree.access(link);
        // Host memory: an earlier end is -1 (none) or before the current position.
        const std::int64_t latest = tree.tag().value[link];
        // At position 5, a latest of 4 gives 5 > 5, false, and passes; 5 gives 6 and throws; -2
        // wraps to a huge value and throws.
        if (static_cast<std::uint64_t>(latest) + 1u > static_cast<std::uint64_t>(position)) [[unlikely]] {
          throw_corrupted();
        }
        if (latest < 0) return std::int64_t{-1};
        source = latest;
        return history[latest + 1];
      });
  sources_[static_cast<std::size_t>(row)] = source;  // only once the step has succeeded
  return answer;
}

std::int64_t SuffixAutomatonRows::draft_row(std::int64_t row, std::int64_t position, std::int64_t k,
                                            std::int64_t* out) const {
  const std::int64_t* history = storage_.history_row(row);
  const bool in_range = position >= 0 && position <= storage_.shape().max_length;
  return copy_continuation(in_range ? position : 0, source(row), k,
                           [&](std::int64_t n) { return history[n]; }, out);
}

void SuffixAutomatonRows::reset_row(std::int64_t row) {
  const LatestPositionTag tag = tag_row(row);
  sources_[static_cast<std::size_t>(row)] = -1;
  storage_.reset_row(row, [&](std::int32_t state) {
    // The lazy array keeps its old contents; only its valid flags are cleared.
    tag.value[state] = -1;
    tag.lazy_valid[state] = 0;
  });
}

}  // namespace lumo
