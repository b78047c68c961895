/*
 * Turns tokens into candidate lists for each row of a batch whose arrays belong to the caller. A
 * step pairs the row's occurrence arrays with its link-cut tree, lets the storage extend the
 * automaton and, if asked, walks the suffix links from the newest state, copying the ends listed
 * there into the output slots. Both prefills replay a prompt through that step. Gathering writes
 * only the slots it uses, so the tables must hold their empty values beforehand.
 */
#include "candidate/candidate_rows.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumo {

// Every byte 0xFF makes an int64 of -1 and every byte 0 makes 0, so four memsets write the empty
// values. The count table is not touched here.
void CandidateTables::fill_empty(std::int64_t entries, std::int64_t width) const {
  const std::size_t bytes = static_cast<std::size_t>(entries * width) * sizeof(std::int64_t);
  std::memset(source, 0xFF, bytes);
  std::memset(length, 0, bytes);
  std::memset(state, 0xFF, bytes);
  std::memset(frequency, 0, bytes);
}

void CandidateTables::fill_counts(std::int64_t entries) const {
  std::memset(count, 0, static_cast<std::size_t>(entries) * sizeof(std::int32_t));
}

// Every row adds exactly query_count pairs, so row r's run starts at r * query_count. Queries {5,
// 2} become (2, 1), (5, 0): sorted by position, each still carrying the column its answer goes to.
QueryPlan build_query_plan(const std::int64_t* queries, std::int64_t rows, std::int64_t query_count,
                           std::int64_t sequence_length) {
  QueryPlan plan;
  plan.reserve(static_cast<std::size_t>(rows * query_count));
  for (std::int64_t row = 0; row < rows; ++row) {
    const auto begin = plan.end() - plan.begin();
    for (std::int64_t column = 0; column < query_count; ++column) {
      const std::int64_t position = queries[row * query_count + column];
      if (position < 0 || position >= sequence_length) {
        throw std::invalid_argument("query_positions values must be in [0, N)");
      }
      plan.emplace_back(position, column);
    }
    std::sort(plan.begin() + begin, plan.end());
    const auto repeated = std::adjacent_find(plan.begin() + begin, plan.end(),
                                             [](const auto& a, const auto& b) { return a.first == b.first; });
    if (repeated != plan.end()) {
      throw std::invalid_argument("query_positions must be unique within each batch row");
    }
  }
  return plan;
}

namespace {

// Matched to AutomatonArrays by order alone: two neighbours of one pointer type could be swapped
// without a compile error.
AutomatonArrays automaton_arrays(const CandidateArrays& a) {
  return {a.history,    a.head,      a.edge_token,  a.edge_target, a.edge_next, a.hash_state,
          a.hash_token, a.hash_edge, a.suffix_link, a.length,      a.lct_left,  a.lct_right,
          a.lct_parent, a.lct_stack, a.last,        a.size,        a.edge_count};
}

AutomatonShape automaton_shape(const CandidateShape& shape) {
  return {shape.batch_size, shape.max_length, shape.state_capacity, shape.edge_capacity, shape.hash_capacity};
}

}  // namespace

CandidateRows::CandidateRows(const CandidateArrays& arrays, const CandidateShape& shape)
    : arrays_(arrays), shape_(shape), storage_(automaton_arrays(arrays), automaton_shape(shape)) {}

OccurrenceTag CandidateRows::tag_row(std::int64_t row) const {
  // Offsets into the [B, S] and [B, S, R] arrays: with state_capacity 10 and occurrences_r 4, row
  // 2 starts at 20 and at 80.
  const std::int64_t s = shape_.state_capacity * row;
  const std::int64_t sr = s * shape_.occurrences_r;
  return OccurrenceTag(OccurrenceRow{arrays_.occurrences + sr, arrays_.occurrence_size + s, arrays_.frequency + s,
                                     arrays_.lazy_prefix + sr, arrays_.lazy_size + s, arrays_.lazy_delta + s,
                                     shape_.occurrences_r});
}

std::int32_t CandidateRows::step_row(std::int64_t row, std::int64_t token, std::int64_t position,
                                     bool collect, const CandidateSlots& out) {
  LinkCutTree<OccurrenceTag> tree(storage_.link_row(row), tag_row(row));
  return storage_.step_row(row, tree, token, position, [&](const AutomatonRow& automaton, std::int32_t cur) {
    // cur is the newest state, so the states are 0 .. cur + 1 at most (a clone is cur + 1).
    const auto states = static_cast<std::int32_t>(std::min<std::int64_t>(cur + 2, shape_.state_capacity));
    // Without `collect` the row still advances and `out` is not used, so empty slots will do.
    return collect ? gather(automaton, tree, cur, states, position, out) : 0;
  });
}

// Links, list sizes and end positions come from host memory: a link outside the row's
// states, a walk longer than the row has states, or an end that is not before
// `position` throws CorruptedState.
std::int32_t CandidateRows::gather(const AutomatonRow& automaton, LinkCutTree<OccurrenceTag>& tree,
                                   std::int32_t cur, std::int32_t states, std::int64_t position,
                                   const CandidateSlots& out) const {
  const std::int32_t* suffix_link = automaton.suffix_link;
  const std::int32_t* length = automaton.length;
  const OccurrenceTag& tag = tree.tag();
  std::int32_t written = 0;
  std::int64_t states_used = 0;
  // Each visit spends one: with 3 states a walk may visit 3, and a fourth visit means the links
  // form a loop.
  std::int32_t walk = states;
  for (std::int32_t v = cur; v != -1 && states_used < shape_.suffix_k; v = existing_or_none(suffix_link[v], states)) {
    if (--walk < 0) [[unlikely]] throw_corrupted();
    if (length[v] == 0) continue;
    // Has to come before the tag is read: it brings updates pending higher in the tree down to v.
    tree.access(v);
    const std::int32_t listed = tag.occurrence_size(v);
    if (listed == 0) continue;
    // Counts only states that list an end, so unlisted ones do not use up suffix_k.
    ++states_used;
    const std::int64_t* ends = tag.occurrences(v);
    for (std::int32_t k = 0; k < listed; ++k) {
      const std::int64_t source = ends[k];
      // As unsigned, -1 becomes the largest value, so one comparison refuses both negative ends
      // and ends at or past `position`.
      if (static_cast<std::uint64_t>(source) >= static_cast<std::uint64_t>(position)) [[unlikely]] {
        throw_corrupted();
      }
      // Links lead to ever shorter suffixes, so an end met before keeps its longest match.
      if (std::find(out.source, out.source + written, source) != out.source + written) continue;
      out.source[written] = source;
      out.length[written] = length[v];
      out.state[written] = v;
      out.frequency[written] = tag.frequency(v);
      ++written;
    }
  }
  return written;
}

void CandidateRows::reset_row(std::int64_t row) {
  const OccurrenceTag tag = tag_row(row);
  storage_.reset_row(row, [&](std::int32_t state) { tag.clear(state); });
}

void CandidateRows::prefill_row(std::int64_t row, const std::int64_t* tokens, std::int64_t token_count,
                                const CandidateTables& out) {
  const std::int64_t width = shape_.candidates_per_row();
  for (std::int64_t t = 0; t < token_count; ++t) {
    const std::int64_t entry = row * token_count + t;
    out.count[entry] = step_row(row, tokens[t], t, true, out.slots(entry, width));
  }
}

void CandidateRows::prefill_selected_row(std::int64_t row, const std::int64_t* tokens,
                                         std::int64_t token_count,
                                         std::span<const std::pair<std::int64_t, std::int64_t>> queries,
                                         const CandidateTables& out) {
  const std::int64_t width = shape_.candidates_per_row();
  const auto query_count = static_cast<std::int64_t>(queries.size());
  // Relies on the run being sorted and free of repeats: a second query at the same t would be
  // passed by and block every later one.
  std::size_t cursor = 0;
  for (std::int64_t t = 0; t < token_count; ++t) {
    const bool queried = cursor < queries.size() && queries[cursor].first == t;
    if (!queried) {
      step_row(row, tokens[t], t, false, CandidateSlots{});
      continue;
    }
    const std::int64_t entry = row * query_count + queries[cursor].second;
    out.count[entry] = step_row(row, tokens[t], t, true, out.slots(entry, width));
    ++cursor;
  }
}

}  // namespace lumo
