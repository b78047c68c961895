#include "rlbwt/native_rlbwt_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <thread>

#include "rlbwt/recent_occurrence.hpp"
#include "rlbwt/storage_math.hpp"

namespace lumo {

namespace {

using rlbwt::checked_add;
using rlbwt::checked_mul;
using rlbwt::reserved_bytes;

constexpr std::int64_t max_length_limit = 4294967295;     // UINT32_MAX is not a valid length
constexpr std::uint64_t max_dictionary_codes = 4294967295;  // codes are u32
constexpr std::uint64_t exact_suffix_limit = 64;  // hashed results at or below are re-measured

void validate(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
              std::uint32_t vocabulary_size) {
  if (batch_size < 1) throw std::invalid_argument("batch_size must be > 0");
  if (max_length < 1) throw std::invalid_argument("max_length must be > 0");
  if (max_length >= max_length_limit) throw std::invalid_argument("max_length must be < UINT32_MAX");
  if (lanes != 0 && lanes != 2 && lanes != 3) throw std::invalid_argument("lanes must be 2 or 3");
  if (vocabulary_size > 256) throw std::invalid_argument("vocabulary_size must be in [1, 256]");
}

// MemoryError "native RLBWT state is too large", never the library's own text.
class StateTooLarge : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "native RLBWT state is too large"; }
};

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

// What construction commits to: the rows (each with its first sequence leaf and, in
// compact mode, its count block) and, with hash lanes, the power tables and every row's
// prefix hashes. A state that could never fit in this machine's memory is refused before
// anything is allocated, rather than ending in a failed allocation deep in a library or
// in the out-of-memory killer.
void require_constructible(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
                           bool compact) {
  constexpr std::uint64_t first_leaf_bytes = 4096;  // generous: a fresh sequence's first leaf
  const auto rows = static_cast<std::uint64_t>(batch_size);
  const std::uint64_t hash_entries = static_cast<std::uint64_t>(max_length) + 1;
  std::uint64_t row_bytes = sizeof(NativeRLBWTState::Row) + first_leaf_bytes;
  if (compact) row_bytes += NativeRLBWTState::compact_count_entries * sizeof(std::uint32_t);
  std::uint64_t lane_tables = 0, lane_bytes = 0, row_total = 0, total = 0;
  const bool fits = !__builtin_mul_overflow(rows, row_bytes, &row_total) &&
                    !__builtin_mul_overflow(rows + 1, static_cast<std::uint64_t>(lanes), &lane_tables) &&
                    !__builtin_mul_overflow(lane_tables, hash_entries * sizeof(std::uint64_t), &lane_bytes) &&
                    !__builtin_add_overflow(row_total, lane_bytes, &total);
  if (!fits || total > physical_memory_bytes()) throw StateTooLarge();
}

// Bytes per code the history and sequence must move to for a new dictionary code.
std::uint32_t dictionary_widening(std::uint32_t code, std::uint32_t width) {
  if (code == 16 && width == rlbwt::CompactArray::packed) return 1;
  if (code == 256 && width == rlbwt::CompactArray::bits8) return 2;
  if (code == 65536 && width == rlbwt::CompactArray::bits16) return 4;
  return 0;
}

}  // namespace

NativeRLBWTState::Row::Row(std::int64_t max_length, bool compact)
    : sequence(static_cast<std::uint64_t>(max_length) + 1),
      compact_counts(compact ? std::make_unique<std::uint32_t[]>(compact_count_entries) : nullptr) {}

NativeRLBWTState::NativeRLBWTState(std::int64_t batch_size, std::int64_t max_length,
                                   std::uint32_t lanes, std::uint64_t seed,
                                   std::uint32_t vocabulary_size)
    : runner_(batch_size),
      batch_size_(batch_size),
      max_length_(max_length),
      lanes_(lanes),
      seed_(seed),
      vocabulary_size_(vocabulary_size),
      compact_(vocabulary_size != 0) {
  validate(batch_size, max_length, lanes, vocabulary_size);
  require_constructible(batch_size, max_length, lanes, compact_);
  const std::uint64_t hash_entries = static_cast<std::uint64_t>(max_length) + 1;
  lane_multipliers_ = rlbwt::lane_multipliers_from_seed(seed, lanes);
  for (std::uint32_t lane = 0; lane < lanes; ++lane) {
    lane_powers_[lane] = rlbwt::lane_power_table(lane_multipliers_[lane], hash_entries);
  }
  rows_.reserve(static_cast<std::size_t>(batch_size));
  for (std::int64_t r = 0; r < batch_size; ++r) rows_.emplace_back(max_length, compact_);
  if (lanes != 0) {
    lane_hashes_.resize(static_cast<std::size_t>(batch_size));
    for (LaneHashes& hashes : lane_hashes_) {
      for (std::uint32_t lane = 0; lane < lanes; ++lane) hashes[lane].resize(hash_entries);
    }
  }
}

std::int64_t NativeRLBWTState::position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

void NativeRLBWTState::check_token_range(const std::int64_t* tokens, std::uint64_t count) const {
  if (!compact_) return;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (tokens[i] < 0 || tokens[i] >= static_cast<std::int64_t>(vocabulary_size_)) {
      throw std::invalid_argument("compact RLBWT tokens must be in [0, vocabulary_size)");
    }
  }
}

// ---- batch calls ----

void NativeRLBWTState::step(const std::int64_t* tokens, std::int64_t* answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_locked(tokens, answers);
}

bool NativeRLBWTState::try_step(const std::int64_t* tokens, std::int64_t* answers) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  step_locked(tokens, answers);
  return true;
}

void NativeRLBWTState::step_locked(const std::int64_t* tokens, std::int64_t* answers) {
  if (position_ >= max_length_) throw std::runtime_error("inference state capacity exceeded");
  runner_.ensure_pool(step_pool_rows);
  const std::int64_t t = position_;
  if (runner_.runs_inline(step_pool_rows)) {
    step_rows_inline(tokens, t);
  } else {
    runner_.parallel_for_rows(step_pool_rows, [&](std::int64_t r) {
      advance_row(static_cast<std::size_t>(r), t, tokens[r]);
    });
  }
  // Each answer ends two dependent loads (the history after the source, the token of
  // its code); taken for all rows after the steps, the rows' loads overlap.
  for (std::size_t r = 0; r < rows_.size(); ++r) answers[r] = answer_of(rows_[r]);
  ++position_;
}

void NativeRLBWTState::prefill(const std::int64_t* tokens, std::int64_t length,
                               std::int64_t* answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (position_ != 0) throw std::runtime_error("prefill requires an empty inference state");
  if (max_length_ < length) throw std::runtime_error("inference state capacity exceeded");
  prefill_rows(tokens, length, answers);
}

void NativeRLBWTState::prefill_append(const std::int64_t* tokens, std::int64_t length,
                                      std::int64_t* answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (max_length_ - position_ < length) throw std::runtime_error("inference state capacity exceeded");
  prefill_rows(tokens, length, answers);
}

// Runs a [batch_size, length] block from the current position; the lock is held.
void NativeRLBWTState::prefill_rows(const std::int64_t* tokens, std::int64_t length,
                                    std::int64_t* answers) {
  if (length <= 0) return;
  runner_.ensure_pool(prefill_pool_rows);
  const std::int64_t start = position_;
  runner_.parallel_for_rows(prefill_pool_rows, [&](std::int64_t r) {
    const std::int64_t* row_tokens = tokens + r * length;
    std::int64_t* row_answers = answers + r * length;
    for (std::int64_t t = 0; t < length; ++t) {
      row_answers[t] = step_row(static_cast<std::size_t>(r), start + t, row_tokens[t]);
    }
  });
  position_ += length;
}

void NativeRLBWTState::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every allocation first, so running out of memory leaves all rows as they were.
  std::vector<UnifiedSequence> fresh;
  fresh.reserve(rows_.size());
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    fresh.emplace_back(static_cast<std::uint64_t>(max_length_) + 1);
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    Row& row = rows_[r];
    row.sequence = std::move(fresh[r]);
    row.history.reset();
    row.symbols.clear();
    rlbwt::RowVector<std::int64_t>().swap(row.symbol_tokens);
    if (row.compact_counts) std::fill_n(row.compact_counts.get(), compact_count_entries, 0u);
    row.source = -1;
    row.lrs_length = 0;
  }
  // Entries past a row's text are never read before they are written, so clearing those
  // of the current text is enough, and pages never written stay untouched.
  const auto written = static_cast<std::size_t>(std::min<std::int64_t>(position_ + 2, max_length_ + 1));
  for (LaneHashes& hashes : lane_hashes_) {
    for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
      std::fill_n(hashes[lane].begin(), written, 0);
    }
  }
  position_ = 0;
}

// Rows in row order, as parallel_for_rows runs them inline, a group at a time: the
// group's reads first, then each row's step. Each token is read from the caller's
// array once, so the reads and the step see the same one.
void NativeRLBWTState::step_rows_inline(const std::int64_t* tokens, std::int64_t t) {
  constexpr std::uint32_t group = UnifiedSequence::kRankRows;
  std::array<std::int64_t, group> group_tokens;
  std::array<StepReads, group> reads;
  for (std::size_t first = 0; first < rows_.size(); first += group) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(group, rows_.size() - first));
    for (std::uint32_t i = 0; i < count; ++i) group_tokens[i] = tokens[first + i];
    read_steps(first, group_tokens.data(), count, t, reads.data());
    for (std::uint32_t i = 0; i < count; ++i) advance_row(first + i, t, group_tokens[i], &reads[i]);
  }
}

void NativeRLBWTState::read_steps(std::size_t first, const std::int64_t* tokens, std::uint32_t count,
                                  std::int64_t t, StepReads* reads) const {
  constexpr std::uint32_t group = UnifiedSequence::kRankRows;
  std::array<const UnifiedSequence*, group> sequences{};
  std::array<std::uint64_t, group> ends{};
  std::array<std::uint32_t, group> codes{};
  std::array<std::uint32_t, group> totals{};
  std::array<std::uint32_t, group> ranks;
  std::array<std::uint32_t, group> ready_rows;
  std::uint32_t ready = 0;
  std::array<const rlbwt::SymbolDictionary*, group> dictionaries{};
  std::array<rlbwt::SymbolDictionary::Place, group> places;
  for (std::uint32_t i = 0; i < count; ++i) rows_[first + i].sequence.prefetch_endpoint_leaf();
  for (std::uint32_t i = 0; i < count; ++i) {
    rows_[first + i].sequence.prefetch_endpoint_lines();
    dictionaries[i] = &rows_[first + i].symbols;
  }
  if (!compact_) rlbwt::SymbolDictionary::find_each(dictionaries.data(), tokens, places.data(), count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Row& row = rows_[first + i];
    reads[i].ready = false;
    try {
      reads[i].lookup = look_up_code(row, tokens[i], compact_ ? nullptr : &places[i]);
    } catch (const std::exception&) {
      continue;  // the row's own step raises it, after the rows before it have stepped
    }
    reads[i].ready = true;
    sequences[ready] = &row.sequence;
    ends[ready] = row.sequence.endpoint_position();
    codes[ready] = reads[i].lookup.code;
    totals[ready] = code_count(row, reads[i].lookup);
    // The count of smaller tokens after the ranks, and the step's count, read these.
    if (!compact_) row.symbols.prefetch_counts(reads[i].lookup.place);
    ready_rows[ready++] = i;
  }
  UnifiedSequence::rank_prefixes(sequences.data(), ends.data(), codes.data(), ranks.data(), ready, totals.data());
  // The insertion positions, located together; the step checks them as before.
  std::array<std::uint64_t, group> positions{};
  for (std::uint32_t j = 0; j < ready; ++j) {
    StepReads& read = reads[ready_rows[j]];
    read.rank = ranks[j];
    read.smaller = smaller_token_count(rows_[first + ready_rows[j]], read.lookup);
    positions[j] = static_cast<std::uint32_t>(read.smaller + read.rank);  // as the step adds them
  }
  UnifiedSequence::locate_insertions(sequences.data(), positions.data(), ready);
  for (std::uint32_t j = 0; j < ready; ++j) {
    StepReads& read = reads[ready_rows[j]];
    read.neighbours_ready = read.lookup.widen_to == 0 && positions[j] <= static_cast<std::uint64_t>(t) + 1;
    if (read.neighbours_ready) {
      read.neighbours = read_neighbours(first + ready_rows[j], t, positions[j], read.lookup.code, read.rank);
    }
  }
}

// ---- the per-row step ----

std::int64_t NativeRLBWTState::step_row(std::size_t row_index, std::int64_t t, std::int64_t token) {
  advance_row(row_index, t, token);
  return answer_of(rows_[row_index]);
}

std::int64_t NativeRLBWTState::answer_of(const Row& row) const {
  if (row.source < 0) return -1;
  return token_of_code(row, row.history.read(static_cast<std::uint64_t>(row.source) + 1));
}

void NativeRLBWTState::advance_row(std::size_t row_index, std::int64_t t, std::int64_t token,
                                   const StepReads* reads) {
  Row& row = rows_[row_index];
  UnifiedSequence& sequence = row.sequence;
  const std::uint64_t n = static_cast<std::uint64_t>(t);
  // Checked before any preparation, a pending 4-to-8-bit widening included: a row
  // left behind by a failed batch call must not take a code at the wrong position.
  if (row.history.size() != n) throw std::runtime_error("history append position is out of range");

  // Preparation: everything that can fail or allocate; the row's content stays as it was.
  const bool read = reads != nullptr && reads->ready;
  if (!read) sequence.prefetch_endpoint_lines();
  const CodeLookup lookup = read ? reads->lookup : look_up_code(row, token);
  const std::uint32_t code = lookup.code;
  HistoryWidening history_widening;
  prepare_history(row, n, lookup, history_widening);
  DictionaryGrowth growth;
  if (!compact_) prepare_dictionary_capacity(row, lookup, growth);
  const std::uint32_t smaller = read ? reads->smaller : smaller_token_count(row, lookup);
  const std::uint32_t total = read ? 0 : code_count(row, lookup);
  const std::uint32_t rank = read ? reads->rank : sequence.rank_prefix(sequence.endpoint_position(), code, &total);
  sequence.promote_pa_for_endpoint(static_cast<std::uint32_t>(t + 1));
  const std::uint32_t k = smaller + rank;
  std::int64_t lcs_prev = 0;
  std::int64_t lcs_next = 0;
  if (lookup.widen_to == 0) {
    write_code(row_index, n, code);
    compute_pa_lcs(row_index, t, k, code, rank, lcs_prev, lcs_next,
                   read && reads->neighbours_ready ? &reads->neighbours : nullptr);
  }  // else the code is new: both common suffixes are 0
  const bool has_next = static_cast<std::int64_t>(k) < t + 1;
  const auto prev_value = static_cast<std::uint32_t>(k != 0 ? lcs_prev : 0);
  const auto next_value = static_cast<std::uint32_t>(lcs_next);
  SequenceWidening sequence_widening;
  try {
    sequence.prepare_insert(k, code, prev_value, has_next, next_value);
    if (lookup.widen_to != 0) prepare_sequence_widening(row, lookup.widen_to, sequence_widening);
  } catch (...) {
    // A preparation left behind would hold memory and block the next PA widening.
    sequence.discard_pending();
    throw;
  }

  // Commit: nothing below allocates or fails until the source check.
  if (lookup.widen_to != 0) commit_widening(row, lookup.widen_to, history_widening, sequence_widening);
  row.symbols.commit_growth(growth.symbols);
  if (growth.grow_tokens) row.symbol_tokens.swap(growth.tokens_out);
  if (lookup.widen_to != 0) write_code(row_index, n, code);
  rlbwt::SymbolDictionary::Place place = lookup.place;
  if (lookup.is_new) {
    row.symbol_tokens.push_back(token);
    place = row.symbols.insert(place, token, code);
  }
  sequence.replace_and_insert(code, k, static_cast<std::uint32_t>(t + 1), prev_value, has_next,
                              next_value);
  row.history.count_appended();
  count_token(row, lookup, place);
  const std::int64_t lrs = std::max(lcs_prev, lcs_next);
  // When the token that followed the last source came, the longest repeated suffix grew
  // by it, and its most recent earlier occurrence is the last one moved on by that token:
  // no search. Hashed common suffixes are not exact, so those rows always search.
  const bool source_extends = lanes_ == 0 && row.source >= 0 && lrs == row.lrs_length + 1 &&
                              row.history.read(static_cast<std::uint64_t>(row.source) + 1) == code;
  row.lrs_length = lrs;
  row.source = source_extends ? row.source + 1 : select_source(row, t + 2, lrs);
}

NativeRLBWTState::CodeLookup NativeRLBWTState::look_up_code(
    const Row& row, std::int64_t token, const rlbwt::SymbolDictionary::Place* found) const {
  CodeLookup lookup;
  const std::uint32_t width = row.history.width();
  if (compact_) {
    // The caller checked the range, but another thread may have changed the array
    // since; the code indexes the count block, so it is checked where it is read.
    if (token < 0 || token >= static_cast<std::int64_t>(vocabulary_size_)) {
      throw std::invalid_argument("compact RLBWT tokens must be in [0, vocabulary_size)");
    }
    lookup.code = static_cast<std::uint32_t>(token);
    lookup.widen_to = (lookup.code >= 16 && width == CompactArray::packed) ? 1 : 0;
    return lookup;
  }
  lookup.place = found != nullptr ? *found : row.symbols.find(token);
  if (lookup.place.found) {
    lookup.code = lookup.place.code;
    return lookup;
  }
  if (row.symbol_tokens.size() >= max_dictionary_codes) {
    throw std::runtime_error("RLBWT symbol dictionary is exhausted");
  }
  lookup.is_new = true;
  lookup.code = static_cast<std::uint32_t>(row.symbol_tokens.size());
  lookup.widen_to = dictionary_widening(lookup.code, width);
  return lookup;
}

void NativeRLBWTState::prepare_history(Row& row, std::uint64_t t, const CodeLookup& lookup,
                                       HistoryWidening& widening) const {
  if (lookup.widen_to == 1) {
    widening.pages8 = row.history.prepare_promotion_append();
    return;
  }
  row.history.prepare_append(t);
  if (lookup.widen_to == 2) widening.pages16 = row.history.prepare<std::uint16_t>();
  if (lookup.widen_to == 4) widening.pages32 = row.history.prepare<std::uint32_t>();
}

// Larger copies, so the commit's insertions never reallocate.
void NativeRLBWTState::prepare_dictionary_capacity(const Row& row, const CodeLookup& lookup,
                                                   DictionaryGrowth& growth) {
  if (!lookup.is_new) return;
  row.symbols.prepare_insert(lookup.place, growth.symbols);
  const rlbwt::RowVector<std::int64_t>& tokens = row.symbol_tokens;
  if (tokens.capacity() >= tokens.size() + 1) return;
  growth.tokens_out.reserve(rlbwt::SymbolDictionary::grown_capacity(tokens.capacity(), tokens.size() + 1));
  growth.tokens_out.assign(tokens.begin(), tokens.end());
  growth.grow_tokens = true;
}

void NativeRLBWTState::prepare_sequence_widening(Row& row, std::uint32_t width,
                                                 SequenceWidening& widening) const {
  UnifiedSequence& sequence = row.sequence;
  if (width == 1) widening.codes8 = sequence.prepare_codes8();
  if (width == 2) widening.codes16 = sequence.prepare_codes16();
  if (width == 4) widening.codes32 = sequence.prepare_codes32();
  widening.histograms = sequence.prepare_histograms(width);
}

void NativeRLBWTState::commit_widening(Row& row, std::uint32_t width, HistoryWidening& history,
                                       SequenceWidening& sequence) noexcept {
  if (width == 1) {
    row.history.commit(std::move(history.pages8));
    row.sequence.commit_codes8(sequence.codes8, std::move(sequence.histograms));
  } else if (width == 2) {
    row.history.commit(std::move(history.pages16));
    row.sequence.commit_codes16(sequence.codes16, std::move(sequence.histograms));
  } else {
    row.history.commit(std::move(history.pages32));
    row.sequence.commit_codes32(sequence.codes32, std::move(sequence.histograms));
  }
}

std::uint32_t NativeRLBWTState::code_count(const Row& row, const CodeLookup& lookup) const {
  if (compact_) return row.compact_counts[lookup.code];
  return row.symbols.count_at(lookup.place);
}

// One for the empty prefix plus the text tokens whose value is below `token`.
std::uint32_t NativeRLBWTState::smaller_token_count(const Row& row,
                                                    const CodeLookup& lookup) const {
  std::uint64_t smaller = 1;
  if (compact_) {
    const std::uint32_t* counts = row.compact_counts.get();
    const std::uint32_t block = lookup.code / 16;
    for (std::uint32_t b = 0; b < block; ++b) smaller += counts[256 + b];
    for (std::uint32_t c = 16 * block; c < lookup.code; ++c) smaller += counts[c];
  } else {
    smaller += row.symbols.count_below(lookup.place);
  }
  return static_cast<std::uint32_t>(smaller);
}

void NativeRLBWTState::write_code(std::size_t row_index, std::uint64_t position,
                                  std::uint32_t code) {
  rows_[row_index].history.write(position, code);
  if (lanes_ == 0) return;
  LaneHashes& hashes = lane_hashes_[row_index];
  for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
    hashes[lane][position + 1] =
        lane_multipliers_[lane] * hashes[lane][position] + (static_cast<std::uint64_t>(code) + 1);
  }
}

// `rank` is the count of `code` before the old endpoint, the step's own token.
NativeRLBWTState::NeighbourReads NativeRLBWTState::read_neighbours(std::size_t row_index, std::int64_t t,
                                                                   std::uint64_t k, std::uint32_t code,
                                                                   std::uint32_t rank) const {
  const UnifiedSequence& sequence = rows_[row_index].sequence;
  const std::uint64_t n = static_cast<std::uint64_t>(t) + 1;
  NeighbourReads reads;
  reads.pa = sequence.neighbour_pa(k);
  // The endpoint's leaf, whose lines rank has just read, settles most sides without
  // the history; hashed common suffixes are only ever taken from the history.
  if (lanes_ == 0 && n >= neighbour_leaf_min_length) {
    reads.known = sequence.endpoint_neighbour_lcs(code, neighbour_reach);
    // No earlier position holds the token: the one before ends in a smaller token.
    if (rank == 0) reads.known = {true, reads.known.after_known, 0, reads.known.after};
  }
  // Both neighbours' texts are far from each other in the history: start both loads first.
  reads.prev_end = k == 0 || reads.known.before_known ? 0 : reads.pa.before;
  reads.next_end = k >= n || reads.known.after_known ? 0 : reads.pa.at;
  const rlbwt::CompactArray& history = rows_[row_index].history;
  if (reads.prev_end != 0) history.prefetch_before(reads.prev_end);
  if (reads.next_end != 0) history.prefetch_before(reads.next_end);
  return reads;
}

void NativeRLBWTState::compute_pa_lcs(std::size_t row_index, std::int64_t t, std::int64_t k, std::uint32_t code,
                                      std::uint32_t rank, std::int64_t& lcs_prev, std::int64_t& lcs_next,
                                      const NeighbourReads* given) const {
  if (k < 0 || k > t + 1) throw std::runtime_error("PA insertion position is out of range");
  const std::uint64_t n = static_cast<std::uint64_t>(t) + 1;
  const auto position = static_cast<std::uint64_t>(k);
  const NeighbourReads reads = given != nullptr ? *given : read_neighbours(row_index, t, position, code, rank);
  lcs_prev = position == 0 ? 0
             : reads.known.before_known ? reads.known.before
                                        : static_cast<std::int64_t>(common_suffix(row_index, n, reads.prev_end));
  lcs_next = position >= n ? 0
             : reads.known.after_known ? reads.known.after
                                       : static_cast<std::int64_t>(common_suffix(row_index, n, reads.next_end));
}

std::uint64_t NativeRLBWTState::common_suffix(std::size_t row_index, std::uint64_t i,
                                              std::uint64_t j) const {
  if (lanes_ != 0 && std::min(i, j) > exact_suffix_limit) {
    std::array<rlbwt::HashLane, rlbwt::max_hash_lanes> lanes{};
    for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
      lanes[lane] = {lane_hashes_[row_index][lane].data(), lane_powers_[lane].data()};
    }
    const std::uint64_t hashed = rlbwt::hashed_common_suffix(lanes.data(), lanes_, i, j);
    if (hashed > exact_suffix_limit) return hashed;
  }
  return rows_[row_index].history.common_suffix(i, j);
}

// Most recent earlier end of the longest repeated suffix: the largest PA other
// than the new endpoint's in the block of positions sharing at least lrs tokens.
std::int64_t NativeRLBWTState::select_source(const Row& row, std::int64_t limit, std::int64_t lrs) const {
  if (lrs == 0) return -1;
  const UnifiedSequence& sequence = row.sequence;
  const auto bound = static_cast<std::uint32_t>(lrs);
  const auto endpoint_pa = static_cast<std::uint32_t>(limit - 1);
  const UnifiedSequence::EndpointBlock block = sequence.endpoint_block_in_leaf(bound, endpoint_pa);
  std::uint32_t best = block.best;
  if (!block.inside) {
    // A block reaching past the endpoint's leaf is mostly that of a suffix recurring
    // often, and so shortly before: the history is read back a little way first,
    // which saves the walks over the tree. Hashed common suffixes may differ from the
    // text's, so those rows keep to the block.
    const auto end = static_cast<std::uint64_t>(limit - 1);
    const std::uint64_t recent = lanes_ == 0 ? rlbwt::recent_suffix_end(row.history, end, bound, kRecentReach) : 0;
    best = recent != 0 ? static_cast<std::uint32_t>(recent)
                       : sequence.endpoint_block_max_beyond(block, bound, endpoint_pa);
  }
  if (best == endpoint_pa) throw std::runtime_error("RLBWT source interval has no old endpoint");
  return static_cast<std::int64_t>(best) - 1;
}

void NativeRLBWTState::count_token(Row& row, const CodeLookup& lookup,
                                   rlbwt::SymbolDictionary::Place place) const {
  if (compact_) {
    row.compact_counts[lookup.code] += 1;
    row.compact_counts[256 + lookup.code / 16] += 1;
  } else {
    row.symbols.increment(place);
  }
}

std::int64_t NativeRLBWTState::token_of_code(const Row& row, std::uint32_t code) const {
  return compact_ ? static_cast<std::int64_t>(code) : row.symbol_tokens[code];
}

// ---- inspection ----

void NativeRLBWTState::sources(std::int64_t* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t r = 0; r < rows_.size(); ++r) out[r] = rows_[r].source;
}

void NativeRLBWTState::lrs_lengths(std::int64_t* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t r = 0; r < rows_.size(); ++r) out[r] = rows_[r].lrs_length;
}

void NativeRLBWTState::run_counts(std::int64_t* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    out[r] = static_cast<std::int64_t>(rows_[r].sequence.run_count());
  }
}

// ---- storage accounting ----

std::uint64_t NativeRLBWTState::dictionary_bytes(const Row& row) const {
  if (compact_) return compact_count_entries * sizeof(std::uint32_t);
  return checked_add(row.symbols.storage_bytes(), reserved_bytes(row.symbol_tokens));
}

std::int64_t NativeRLBWTState::storage_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t total = checked_add(reserved_bytes(rows_), reserved_bytes(lane_hashes_));
  total = checked_add(total, object_size());
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Row& row = rows_[r];
    total = checked_add(total, row.history.storage_bytes());
    total = checked_add(total, row.sequence.storage_bytes());
    total = checked_add(total, dictionary_bytes(row));
    for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
      total = checked_add(total, reserved_bytes(lane_hashes_[r][lane]));
    }
  }
  for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
    total = checked_add(total, reserved_bytes(lane_powers_[lane]));
  }
  if (runner_.has_pool()) {
    // The pool keeps one std::thread per worker; its list is sized once, exactly.
    total = checked_add(total, sizeof(RowThreadPool));
    total = checked_add(total, checked_mul(runner_.worker_count(), sizeof(std::thread)));
  }
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::overflow_error("native RLBWT storage size exceeds int64");
  }
  return static_cast<std::int64_t>(total);
}

NativeRLBWTState::StorageBreakdown NativeRLBWTState::storage_breakdown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  StorageBreakdown breakdown;
  breakdown.state = object_size();
  breakdown.rows = reserved_bytes(rows_);
  for (const Row& row : rows_) {
    breakdown.history = checked_add(breakdown.history, row.history.storage_bytes());
    breakdown.dictionary = checked_add(breakdown.dictionary, dictionary_bytes(row));
    const UnifiedSequence::StorageComponents parts = row.sequence.storage_components();
    breakdown.arenas = checked_add(breakdown.arenas, parts.arenas);
    breakdown.bwt = checked_add(breakdown.bwt, parts.bwt);
    breakdown.pa = checked_add(breakdown.pa, parts.pa);
    breakdown.lcs = checked_add(breakdown.lcs, parts.lcs);
    breakdown.histograms = checked_add(breakdown.histograms, parts.histograms);
  }
  return breakdown;
}

}  // namespace lumo
