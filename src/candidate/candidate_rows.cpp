#include "candidate/candidate_rows.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumo {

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

CandidateRows::CandidateRows(const CandidateArrays& arrays, const CandidateShape& shape)
    : arrays_(arrays), shape_(shape), hash_slots_(static_cast<std::size_t>(shape.batch_size)) {
  // Every transition takes one slot, so reserving this many keeps steps allocation-free.
  const auto slot_bound = static_cast<std::size_t>(std::min(shape.edge_capacity, shape.hash_capacity));
  for (std::int64_t row = 0; row < shape.batch_size; ++row) {
    auto& slots = hash_slots_[row];
    collect_occupied_slots(arrays.hash_state + row * shape.hash_capacity, shape.hash_capacity, slots);
    slots.reserve(std::max(slot_bound, slots.size()));
  }
}

CandidateRows::RowViews CandidateRows::views(std::int64_t row) {
  const std::int64_t s = shape_.state_capacity * row;
  const std::int64_t e = shape_.edge_capacity * row;
  const std::int64_t h = shape_.hash_capacity * row;
  const std::int64_t sr = s * shape_.occurrences_r;
  TransitionRow transitions{arrays_.head + s,       arrays_.edge_token + e, arrays_.edge_target + e,
                            arrays_.edge_next + e,  arrays_.hash_state + h, arrays_.hash_token + h,
                            arrays_.hash_edge + h,  shape_.edge_capacity,   shape_.hash_capacity,
                            &hash_slots_[row]};
  return {
      AutomatonRow{arrays_.suffix_link + s, arrays_.length + s, shape_.state_capacity, transitions},
      LinkCutRow{arrays_.lct_left + s, arrays_.lct_right + s, arrays_.lct_parent + s, arrays_.lct_stack + s},
      OccurrenceRow{arrays_.occurrences + sr, arrays_.occurrence_size + s, arrays_.frequency + s,
                    arrays_.lazy_prefix + sr, arrays_.lazy_size + s, arrays_.lazy_delta + s,
                    shape_.occurrences_r},
  };
}

std::int32_t CandidateRows::step_row(std::int64_t row, std::int64_t token, std::int64_t position,
                                     bool collect, const CandidateSlots& out) {
  RowViews row_views = views(row);
  arrays_.history[row * shape_.max_length + position] = token;
  const AutomatonCounters before{arrays_.last[row], arrays_.size[row], arrays_.edge_count[row]};
  LinkCutTree<OccurrenceTag> tree(row_views.links, OccurrenceTag(row_views.occurrences));
  SuffixLinkTreeHooks<OccurrenceTag> hooks(tree);
  const AutomatonCounters after =
      extend_automaton(row_views.automaton, before, token, hooks, "state capacity exceeded");
  const std::int32_t count = collect ? gather(row_views, tree, after.last, out) : 0;
  // Gathered first, so candidates always end strictly before this position.
  tree.access(after.last);
  tree.tag().apply(after.last, &position, 1, 1);
  arrays_.last[row] = after.last;
  arrays_.size[row] = after.size;
  arrays_.edge_count[row] = after.edge_count;
  return count;
}

std::int32_t CandidateRows::gather(const RowViews& row, LinkCutTree<OccurrenceTag>& tree,
                                   std::int32_t cur, const CandidateSlots& out) const {
  const std::int32_t* suffix_link = row.automaton.suffix_link;
  const std::int32_t* length = row.automaton.length;
  const OccurrenceTag& tag = tree.tag();
  std::int32_t written = 0;
  std::int64_t states_used = 0;
  for (std::int32_t v = cur; v != -1 && states_used < shape_.suffix_k; v = suffix_link[v]) {
    if (length[v] == 0) continue;
    tree.access(v);
    const std::int32_t listed = tag.occurrence_size(v);
    if (listed == 0) continue;
    ++states_used;
    const std::int64_t* ends = tag.occurrences(v);
    for (std::int32_t k = 0; k < listed; ++k) {
      const std::int64_t source = ends[k];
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

void CandidateRows::clear_state(const RowViews& row, std::int32_t state) {
  row.automaton.transitions.head[state] = -1;
  row.automaton.suffix_link[state] = -1;
  row.automaton.length[state] = 0;
  row.links.left[state] = -1;
  row.links.right[state] = -1;
  row.links.parent[state] = -1;
  OccurrenceTag(row.occurrences).clear(state);
}

void CandidateRows::reset_row(std::int64_t row) {
  RowViews row_views = views(row);
  const std::int64_t used = std::min<std::int64_t>(shape_.state_capacity, arrays_.size[row] + 2);
  for (std::int32_t state = 0; state < used; ++state) clear_state(row_views, state);
  clear_transition_slots(row_views.automaton.transitions);
  arrays_.last[row] = 0;
  arrays_.size[row] = 1;
  arrays_.edge_count[row] = 0;
}

bool CandidateRows::row_is_empty(std::int64_t row) const {
  return arrays_.size[row] == 1 && arrays_.last[row] == 0 && arrays_.edge_count[row] == 0;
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
