// NativeCandidateState: a suffix automaton with per-state occurrence lists, bound in place
// to the arrays of a host `CandidateState`. Arguments are checked and positions published
// here with the interpreter lock held; the rows run in CandidateRows without it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "candidate/buffer_overlap.hpp"
#include "candidate/candidate_rows.hpp"
#include "module/array_checks.hpp"
#include "module/call_arrays.hpp"
#include "module/host_call_guard.hpp"
#include "module/owner_binding.hpp"
#include "module/registration.hpp"
#include "module/row_thread_pool.hpp"

namespace py = pybind11;

namespace lumo {
namespace {

// Row counts handed to the runner as the size from which work goes to its pool. A prefill row
// carries a whole prompt and a step row one token, so a prefill gets there with far fewer rows.
constexpr std::int64_t kStepPoolRows = 64;
constexpr std::int64_t kPrefillPoolRows = 4;

// Takes size * itemsize bytes from the first element, which is the true extent only of a
// contiguous array. A strided view reaches further, so the layout has to be checked elsewhere.
ByteExtent extent_of(const py::array& array) {
  return byte_extent(array.data(), array.size(), array.itemsize());
}

bool is_int64_matrix(const py::array& array) { return has_dtype<std::int64_t>(array) && array.ndim() == 2; }

// The five candidate outputs of one call, in their public order.
struct OutputArrays {
  // allocate and the binding's `outputs` lambda fill these by position. All five have one type, so
  // a changed order would still compile and mix up the results.
  py::array source, length, state, frequency, count;

  // Tables [entries..., width] and counts [entries...], for one or two entry dimensions.
  static OutputArrays allocate(std::initializer_list<py::ssize_t> entry_shape, std::int64_t width) {
    // entry_shape needs at least one value: {b} gives tables [b, width] and counts [b], {b, n}
    // gives [b, n, width] and [b, n]. Values after the second are ignored.
    const py::ssize_t rows = *entry_shape.begin();
    if (entry_shape.size() == 1) {
      return {new_array<std::int64_t>({rows, width}), new_array<std::int64_t>({rows, width}),
              new_array<std::int64_t>({rows, width}), new_array<std::int64_t>({rows, width}),
              new_array<std::int32_t>({rows})};
    }
    const py::ssize_t columns = *(entry_shape.begin() + 1);
    return {new_array<std::int64_t>({rows, columns, width}), new_array<std::int64_t>({rows, columns, width}),
            new_array<std::int64_t>({rows, columns, width}), new_array<std::int64_t>({rows, columns, width}),
            new_array<std::int32_t>({rows, columns})};
  }

  CandidateTables checked(std::initializer_list<std::int64_t> table_shape,
                          std::initializer_list<std::int64_t> count_shape) const {
    // A braced list is evaluated from left to right, so with several unfit arrays the first in
    // public order decides the error.
    return {checked_output<std::int64_t>(source, "source", table_shape),
            checked_output<std::int64_t>(length, "length", table_shape),
            checked_output<std::int64_t>(state, "state", table_shape),
            checked_output<std::int64_t>(frequency, "frequency", table_shape),
            checked_output<std::int32_t>(count, "count", count_shape)};
  }

  // Tables of arrays allocated here, which need no checks.
  CandidateTables tables() const {
    // data() returns a const pointer. Casting that away is right only for arrays made by allocate;
    // arrays from a caller go through checked instead.
    auto int64 = [](const py::array& a) { return static_cast<std::int64_t*>(const_cast<void*>(a.data())); };
    return {int64(source), int64(length), int64(state), int64(frequency),
            static_cast<std::int32_t*>(const_cast<void*>(count.data()))};
  }

  py::tuple as_tuple() const { return py::make_tuple(source, length, state, frequency, count); }
};

// Runs in one of two modes, fixed at construction. A uniform state moves all rows together and
// offers step, reset and the prefills; a ragged one keeps a position per row and offers
// step_masked and reset_masked. Each mutating call enters the guard, checks its arguments, runs
// the rows under the state lock and only then publishes positions, so a call that throws while its
// rows run leaves the published positions as they were.
class NativeCandidateState {
 public:
  explicit NativeCandidateState(const py::object& host) {
    // Held weakly, so a host that stores this object forms no reference cycle through owner_.
    owner_ = make_owner_weakref(host);
    if (!py::hasattr(host, "native_candidate_abi_version") ||
        host.attr("native_candidate_abi_version").cast<std::int64_t>() != 1) {
      throw py::value_error("unsupported native candidate state ABI");
    }
    bind_arrays(host);
    shape_.batch_size = host.attr("batch_size").cast<std::int64_t>();
    shape_.max_length = host.attr("max_length").cast<std::int64_t>();
    shape_.suffix_k = host.attr("suffix_k").cast<std::int64_t>();
    shape_.occurrences_r = host.attr("occurrences_r").cast<std::int64_t>();
    position_ = host.attr("position").cast<std::int64_t>();
    // The capacities come from the arrays themselves, and validate_shapes then holds the other
    // arrays to them. shape(1) throws if there is no second dimension.
    shape_.state_capacity = host_.head.shape(1);
    shape_.edge_capacity = host_.edge_token.shape(1);
    shape_.hash_capacity = host_.hash_state.shape(1);
    // Has to pass before positions_ is allocated and filled, because it rules out a batch size
    // below 1 and a position outside 0 .. max_length.
    validate_shapes();
    ragged_ = py::hasattr(host, "ragged_mode") && host.attr("ragged_mode").cast<bool>();
    // A private array for hosts without one of their own. bind_positions replaces it with the
    // host's array, which a ragged state cannot do without.
    positions_ = py::array_t<std::int64_t>(shape_.batch_size);
    std::fill_n(positions_.mutable_data(), shape_.batch_size, position_);
    if (py::hasattr(host, "positions")) {
      bind_positions(host.attr("positions"));
    } else if (ragged_) {
      throw py::value_error("ragged candidate state requires positions");
    }
    // Taken after bind_positions, which may have swapped the array. The later calls read and write
    // positions through this pointer.
    positions_data_ = positions_.mutable_data();
    for (std::int64_t row = 0; row < shape_.batch_size; ++row) {
      // max_length itself is allowed: it marks a full row, which can still be reset but not
      // stepped.
      if (positions_data_[row] < 0 || positions_data_[row] > shape_.max_length) {
        throw py::value_error("candidate positions are outside capacity");
      }
    }
    // Again: the look-ups since may run host code that resizes the arrays checked above.
    validate_shapes();
    record_bound_arrays();
    // Fixed from here on: a call on reallocated arrays is refused before it looks at these.
    const auto arrays = state_arrays();
    std::transform(arrays.begin(), arrays.end(), storage_extents_.begin(),
                   [](const py::array* a) { return extent_of(*a); });
    rows_ = std::make_unique<CandidateRows>(host_pointers(), shape_);
    runner_ = std::make_unique<RowRunner>(shape_.batch_size);
    // Names the host by the address of its hash_state data, so a second state bound to the same
    // array presents the same key.
    guard_.claim_host(host_.hash_state.data());
    // The guard is given a bare pointer to the rows. That holds because guard_ is declared after
    // rows_ and so is destroyed before it.
    guard_.on_failed_call([](void* rows) { static_cast<CandidateRows*>(rows)->mark_all_suspect(); }, rows_.get());
  }

  py::tuple step(const py::array& tokens) {
    const auto entered = guard_.enter();
    // Can be allocated before the tokens are checked, since its size depends on the state alone. A
    // prefill's outputs grow with its argument, so there the checks come first.
    const auto outputs = OutputArrays::allocate({shape_.batch_size}, shape_.candidates_per_row());
    step_into_entered(tokens, outputs, true);
    return outputs.as_tuple();
  }

  // The outputs are filled with empty values before the rows run, so a step that throws midway may
  // leave the caller's arrays partly written.
  void step_into(const py::array& tokens, const OutputArrays& outputs) {
    const auto entered = guard_.enter();
    step_into_entered(tokens, outputs, false);
  }

  // Outputs this call made itself pass every output check and overlap nothing, so only
  // the tokens are checked against the state for them.
  void step_into_entered(const py::array& tokens, const OutputArrays& outputs, bool outputs_are_new) {
    if (ragged_) throw std::runtime_error("uniform step is unavailable on a ragged candidate state");
    const std::int64_t b = shape_.batch_size, width = shape_.candidates_per_row();
    checked_input<std::int64_t>(tokens, "tokens", {b});
    const CandidateTables out = outputs_are_new ? outputs.tables() : outputs.checked({b, width}, {b});
    if (outputs_are_new) {
      const ByteExtent input[] = {extent_of(tokens)};
      validate_disjoint(input, storage_extents_);
    } else {
      validate_disjoint_from(tokens, outputs);
    }
    // Host code can write the positions between calls, so they are compared with position_ again
    // on every step.
    validate_runtime_positions();
    guard_.require_writeable();
    // Must outlive the run, since the rows read their tokens through a pointer into it.
    const py::array aligned = aligned_int64_input(tokens);
    const auto* input = static_cast<const std::int64_t*>(aligned.data());
    // Up to kGilKeepingRows rows the call asks to keep the interpreter lock instead of releasing
    // it around so little work. `held` keeps the state locked until the function returns, so no
    // other call can find the rows advanced and the position still old.
    const auto held = guard_.run(b <= kGilKeepingRows, [&] {
      // Created under the state lock: another call's rows may be reading the pool.
      runner_->ensure_pool(kStepPoolRows);
      // Tested under the state lock, because a call that held it may have just used the last
      // column. With max_length 8, position 7 still steps and position 8 throws.
      if (position_ >= shape_.max_length) throw std::runtime_error("candidate state capacity exceeded");
      // The counts need no fill here: each row assigns its own below.
      out.fill_empty(b, width);
      const std::int64_t position = position_;
      // Each row works on its own slice of the state and of the outputs, so the order in which the
      // rows run does not matter.
      runner_->parallel_for_rows(kStepPoolRows, [&](std::int64_t row) {
        out.count[row] = rows_->step_row(row, input[row], position, true, out.slots(row, width));
      });
    }, [this] { rows_->mark_all_suspect(); });
    publish_uniform_position(position_ + 1);
  }

  // Steps the rows one after another on the calling thread. Positions {4, 7, 2} with active {1, 0,
  // 1} and reset {0, 0, 1} become {5, 7, 1}; the idle row keeps its content and reports count 0
  // with empty slots.
  py::tuple step_masked(const py::array& tokens, const py::array& active, const py::array& reset) {
    const auto entered = guard_.enter();
    if (!ragged_) throw std::runtime_error("step_masked requires a ragged candidate state");
    const std::int64_t b = shape_.batch_size, width = shape_.candidates_per_row();
    if (!has_dtype<std::int64_t>(tokens) || !is_c_contiguous(tokens) || !has_shape(tokens, {b})) {
      throw py::value_error("tokens must be contiguous int64 [batch_size]");
    }
    const StepMasks masks = checked_step_masks(active, reset, b);
    const std::vector<std::uint8_t>& is_active = masks.active;
    const std::vector<std::uint8_t>& is_reset = masks.reset;
    const py::array aligned = aligned_int64_input(tokens);
    const auto* input = static_cast<const std::int64_t*>(aligned.data());
    const auto outputs = OutputArrays::allocate({b}, width);
    const CandidateTables out = outputs.tables();
    out.fill_empty(b, width);
    // Inactive rows are skipped below and never assign a count, so theirs has to be 0 already.
    out.fill_counts(b);
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(b));
    guard_.require_writeable();
    const auto held = run_locked([&] {
      // One read of the host's positions: another thread may write them while this
      // call runs without the GIL, and the rows step from the values checked here.
      std::copy_n(positions_data_, b, new_positions.begin());
      // A pass of checks before any row changes: a bad position in the last row must not leave the
      // earlier rows one token ahead. A row about to be reset counts as starting at 0, so a full
      // row passes.
      for (std::int64_t row = 0; row < b; ++row) {
        if (!is_active[row]) continue;
        const std::int64_t start = is_reset[row] ? 0 : new_positions[row];
        if (!is_reset[row] && start < 0) throw std::runtime_error("candidate position must be non-negative");
        if (start >= shape_.max_length) throw std::runtime_error("candidate state capacity exceeded");
      }
      for (std::int64_t row = 0; row < b; ++row) {
        const std::int64_t start = is_active[row] && is_reset[row] ? 0 : new_positions[row];
        new_positions[row] = start;
        if (!is_active[row]) continue;
        if (is_reset[row]) rows_->reset_row(row);
        out.count[row] = rows_->step_row(row, input[row], start, true, out.slots(row, width));
        new_positions[row] = start + 1;
      }
    });
    // Reached only when every row has succeeded, and still under the state lock. After a throw the
    // host's positions stay as they were.
    std::copy(new_positions.begin(), new_positions.end(), positions_data_);
    return outputs.as_tuple();
  }

  // Does not compare the positions with position_ first, as step does. It overwrites them all with
  // 0, so it also brings back into line positions that the host had changed.
  void reset() {
    const auto entered = guard_.enter();
    if (ragged_) throw std::runtime_error("uniform reset is unavailable on a ragged candidate state");
    require_writeable_for_reset();
    const auto held = run_locked([&] {
      for (std::int64_t row = 0; row < shape_.batch_size; ++row) rows_->reset_row(row);
    });
    publish_uniform_position(0);
  }

  void reset_masked(const py::array& reset) {
    const auto entered = guard_.enter();
    if (!ragged_) throw std::runtime_error("reset_masked requires a ragged candidate state");
    if (!is_mask_dtype(reset)) throw py::type_error("reset must have dtype bool or uint8");
    if (!is_c_contiguous(reset) || !has_shape(reset, {shape_.batch_size})) {
      throw py::value_error("reset must be contiguous [batch_size]");
    }
    // A copy of its own, because the rows are reset without the interpreter lock, while host code
    // could be writing the original mask.
    const std::vector<std::uint8_t> is_reset = mask_bytes(reset);
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(shape_.batch_size));
    require_writeable_for_reset();
    const auto held = run_locked([&] {
      // Read under the lock: a call that held it may have just advanced these.
      std::copy_n(positions_data_, shape_.batch_size, new_positions.begin());
      for (std::int64_t row = 0; row < shape_.batch_size; ++row) {
        // Rows without the flag keep the position copied above, so writing the whole vector back
        // leaves them unchanged.
        if (!is_reset[row]) continue;
        rows_->reset_row(row);
        new_positions[row] = 0;
      }
    });
    std::copy(new_positions.begin(), new_positions.end(), positions_data_);
  }

  py::tuple prefill(const py::array& tokens) {
    const auto entered = guard_.enter();
    // Comes before prompt_length, which would report the same wrong dtype or rank as a ValueError.
    if (!is_int64_matrix(tokens)) throw py::type_error("tokens must be a two-dimensional int64 array");
    // The prompt's own checks come before its outputs are allocated, so a huge or
    // broadcast prompt fails with its message instead of an allocation failure.
    const std::int64_t count = prompt_length(tokens);
    checked_input<std::int64_t>(tokens, "tokens", {shape_.batch_size, count});
    validate_runtime_positions();
    guard_.require_writeable();
    require_prefill_room(count);
    const auto outputs = OutputArrays::allocate({shape_.batch_size, tokens.shape(1)}, shape_.candidates_per_row());
    // Repeats the checks made above, because prefill_into reaches that function without them.
    prefill_into_entered(tokens, outputs);
    return outputs.as_tuple();
  }

  void prefill_into(const py::array& tokens, const OutputArrays& outputs) {
    const auto entered = guard_.enter();
    prefill_into_entered(tokens, outputs);
  }

  void prefill_into_entered(const py::array& tokens, const OutputArrays& outputs) {
    const std::int64_t b = shape_.batch_size, width = shape_.candidates_per_row();
    const std::int64_t count = prompt_length(tokens);
    checked_input<std::int64_t>(tokens, "tokens", {b, count});
    const CandidateTables out = outputs.checked({b, count, width}, {b, count});
    validate_disjoint_from(tokens, outputs);
    const py::array aligned = aligned_int64_input(tokens);
    const auto* input = static_cast<const std::int64_t*>(aligned.data());
    // One output entry per token: with count 100, row 2 reads tokens 200 to 299 and fills entries
    // 200 to 299.
    run_prefill(count, b * count, out, [&](std::int64_t row) {
      rows_->prefill_row(row, input + row * count, count, out);
    });
  }

  py::tuple prefill_selected(const py::array& tokens, const py::array& query_positions) {
    const auto entered = guard_.enter();
    const std::int64_t b = shape_.batch_size, width = shape_.candidates_per_row();
    const std::int64_t count = prompt_length(tokens);
    if (!is_int64_matrix(query_positions) || query_positions.shape(0) != b) {
      throw py::value_error("query_positions must be contiguous int64 [batch_size, query_count]");
    }
    const std::int64_t queries = query_positions.shape(1);
    // Without a query there would be nothing to report, so an empty second dimension is refused
    // before the plan is built.
    if (queries < 1) throw py::value_error("query_positions must contain at least one query");
    checked_input<std::int64_t>(tokens, "tokens", {b, count});
    checked_input<std::int64_t>(query_positions, "query_positions", {b, queries});
    const py::array aligned = aligned_int64_input(tokens);
    const auto* input = static_cast<const std::int64_t*>(aligned.data());
    const py::array aligned_queries = aligned_int64_input(query_positions);
    // Built before any row runs, so a repeated or out-of-range query throws with the state
    // untouched. The plan holds copies, which later writes to the caller's query array do not
    // reach.
    const QueryPlan plan =
        build_query_plan(static_cast<const std::int64_t*>(aligned_queries.data()), b, queries, count);
    // As in prefill: a prompt the state has no room for fails with its message, not
    // with an allocation failure of its outputs.
    validate_runtime_positions();
    guard_.require_writeable();
    require_prefill_room(count);
    const auto outputs = OutputArrays::allocate({b, queries}, width);
    const CandidateTables out = outputs.tables();
    const std::span<const QueryPlan::value_type> all_queries(plan);
    // Every row's run has exactly `queries` pairs: with 3 queries, row 2 gets pairs 6 to 8. The
    // row still consumes all `count` tokens, but the output has only b * queries entries.
    run_prefill(count, b * queries, out, [&](std::int64_t row) {
      rows_->prefill_selected_row(row, input + row * count, count, all_queries.subspan(row * queries, queries), out);
    });
    return outputs.as_tuple();
  }

  std::int64_t position() const { return position_; }
  // Handed out without a copy, so Python code can write into the array that the calls read.
  py::array positions() const { return positions_; }
  std::uint64_t worker_count() const { return runner_->worker_count(); }

 private:
  // The order of binding decides which array is reported when several are missing or unfit.
  void bind_arrays(const py::object& host) {
    host_.bind_store_and_links(host);
    occurrences_ = bind<std::int64_t>(host, "occurrences");
    occurrence_size_ = bind<std::int32_t>(host, "occurrence_size");
    frequency_ = bind<std::int64_t>(host, "frequency");
    lazy_prefix_ = bind<std::int64_t>(host, "lazy_prefix");
    lazy_size_ = bind<std::int32_t>(host, "lazy_size");
    lazy_delta_ = bind<std::int64_t>(host, "lazy_delta");
    host_.bind_stack_and_counters(host);
  }

  void validate_shapes() const {
    const std::int64_t b = shape_.batch_size, l = shape_.max_length, k = shape_.suffix_k, r = shape_.occurrences_r,
                       s = shape_.state_capacity, e = shape_.edge_capacity, h = shape_.hash_capacity;
    // The cast to unsigned turns a negative position into a huge one, so one comparison covers
    // both ends of 0 .. l. h & (h - 1) is 0 only for powers of two: 16 & 15 is 0, while 12 & 11 is
    // 8.
    const bool sizes_ok = b > 0 && l > 0 && k > 0 && r > 0 && output_sizes_fit() &&
                          static_cast<std::uint64_t>(position_) <= static_cast<std::uint64_t>(l) && s > 0 && e > 0 &&
                          h > 0 && (h & (h - 1)) == 0 && AutomatonHostArrays::row_indices_fit(s, e, h);
    // Shapes are compared only if the sizes passed, as && stops at the first failure.
    const bool shapes_ok = sizes_ok && host_.shapes_match(b, l, s, e, h) && has_shape(occurrences_, {b, s, r}) &&
                           has_shape(lazy_prefix_, {b, s, r}) && has_shape(occurrence_size_, {b, s}) &&
                           has_shape(frequency_, {b, s}) && has_shape(lazy_size_, {b, s}) &&
                           has_shape(lazy_delta_, {b, s});
    if (!shapes_ok) throw py::value_error("incompatible CandidateState layout");
    // Looked at last, once the arrays are known to have the expected shapes.
    if (!host_.counters_valid(s, e)) throw py::value_error("incompatible CandidateState counters");
  }

  // K x R candidates per row, and a step's four [B, K x R] int64 tables, must have a
  // size: a product that wraps would make every later step write past its outputs.
  bool output_sizes_fit() const {
    std::int64_t width = 0, entries = 0, bytes = 0;
    // Each product uses the one before it, so the order matters. With width 8 and 2^58 rows the
    // 2^61 entries still fit, but their 2^64 bytes do not, and the last test fails.
    return !__builtin_mul_overflow(shape_.suffix_k, shape_.occurrences_r, &width) &&
           !__builtin_mul_overflow(width, shape_.batch_size, &entries) &&
           !__builtin_mul_overflow(entries, static_cast<std::int64_t>(sizeof(std::int64_t)), &bytes);
  }

  // Never copied: the host reads and writes per-row positions in its own array.
  void bind_positions(const py::object& value) {
    // reinterpret_borrow converts nothing, so the type test has to come first. A converting cast
    // could return a copy, and the host would never see the positions written to it.
    if (!py::isinstance<py::array>(value) || !has_dtype<std::int64_t>(py::reinterpret_borrow<py::array>(value))) {
      throw py::type_error("positions has an unexpected dtype");
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (!is_writeable(array)) throw py::value_error("positions is readonly");
    if (!is_c_contiguous(array) || !has_shape(array, {shape_.batch_size})) {
      throw py::value_error("positions must be contiguous int64 [batch_size]");
    }
    require_aligned<std::int64_t>(array, "positions");
    positions_ = py::reinterpret_borrow<py::array_t<std::int64_t>>(array);
  }

  // Every array that the calls reach through a raw pointer has to be listed. One left out could be
  // reallocated by the host unnoticed, and the pointers taken at construction would no longer
  // match it.
  void record_bound_arrays() {
    host_.record_into(guard_.bound());
    const std::initializer_list<std::pair<const char*, const py::array*>> payload = {
        {"occurrences", &occurrences_}, {"occurrence_size", &occurrence_size_}, {"frequency", &frequency_},
        {"lazy_prefix", &lazy_prefix_}, {"lazy_size", &lazy_size_},             {"lazy_delta", &lazy_delta_},
        {"positions", &positions_}};
    for (const auto& [name, array] : payload) guard_.bound().record(name, *array);
  }

  // A failed call may have left rows half-written or found them damaged: each row's
  // next reset then clears it whole.
  template <class Work>
  StateLock::Held run_locked(Work&& work) {
    // Releases the interpreter lock whatever the batch size, unlike step_into_entered, so `work`
    // must not touch Python objects. The caller keeps the returned Held until it has written the
    // positions.
    return guard_.run_without_gil(work, [this] { rows_->mark_all_suspect(); });
  }

  CandidateArrays host_pointers() {
    AutomatonHostArrays& h = host_;
    // Follows the field order of CandidateArrays, where the six occurrence arrays stand between
    // lct_parent and lct_stack. Many neighbours share a type, so the compiler would not notice a
    // swap.
    return {h.history.mutable_data(),      h.head.mutable_data(),        h.edge_token.mutable_data(),
            h.edge_target.mutable_data(),  h.edge_next.mutable_data(),   h.hash_state.mutable_data(),
            h.hash_token.mutable_data(),   h.hash_edge.mutable_data(),   h.suffix_link.mutable_data(),
            h.length.mutable_data(),       h.lct_left.mutable_data(),    h.lct_right.mutable_data(),
            h.lct_parent.mutable_data(),   occurrences_.mutable_data(),  occurrence_size_.mutable_data(),
            frequency_.mutable_data(),     lazy_prefix_.mutable_data(),  lazy_size_.mutable_data(),
            lazy_delta_.mutable_data(),    h.lct_stack.mutable_data(),   h.last.mutable_data(),
            h.size.mutable_data(),         h.edge_count.mutable_data()};
  }

  static constexpr std::size_t kStateArrays = 24;  // the 23 bound arrays and positions

  std::array<const py::array*, kStateArrays> state_arrays() const {
    const AutomatonHostArrays& h = host_;
    // The order does not matter to the overlap test, but the number does: with fewer than 24
    // entries the rest would be null pointers, which the constructor dereferences.
    return {&h.history,     &h.edge_token,  &h.hash_token,   &occurrences_, &frequency_,        &lazy_prefix_,
            &lazy_delta_,   &positions_,    &h.head,         &h.edge_target, &h.edge_next,      &h.hash_state,
            &h.hash_edge,   &h.suffix_link, &h.length,       &h.lct_left,    &h.lct_right,      &h.lct_parent,
            &occurrence_size_, &lazy_size_, &h.lct_stack,    &h.last,        &h.size,           &h.edge_count};
  }

  void validate_disjoint_from(const py::array& tokens, const OutputArrays& outputs) const {
    // The tokens are in the list too. Some rows write outputs while others still have tokens to
    // read, so a shared byte could change what a later row consumes.
    const ByteExtent buffers[] = {extent_of(tokens),         extent_of(outputs.source), extent_of(outputs.length),
                                  extent_of(outputs.state),  extent_of(outputs.frequency),
                                  extent_of(outputs.count)};
    validate_disjoint(buffers, storage_extents_);
  }

  void validate_runtime_positions() const {
    for (std::int64_t row = 0; row < shape_.batch_size; ++row) {
      const std::int64_t position = positions_data_[row];
      if (position < 0 || position > shape_.max_length) {
        throw py::value_error("candidate positions are outside capacity");
      }
      // A uniform state refuses positions that the host changed instead of following them: with
      // position_ 5, the values {5, 5, 4} throw.
      if (!ragged_ && position != position_) throw py::value_error("uniform candidate positions are inconsistent");
    }
  }

  void require_writeable_for_reset() const {
    const AutomatonHostArrays& h = host_;
    // Names only what a reset needs to write. The history, edge and occurrence arrays are absent,
    // so a read-only one among them is not refused here. If reset_row comes to write another
    // array, that array belongs in this list.
    const std::initializer_list<const py::array*> written = {
        &h.head,      &h.suffix_link, &h.length, &h.lct_left, &h.lct_right,  &h.lct_parent, &occurrence_size_,
        &lazy_size_,  &h.hash_state,  &h.last,   &h.size,     &h.edge_count, &frequency_,   &lazy_delta_,
        &positions_};
    for (const py::array* array : written) require_writeable(*array);
  }

  // Mode and outer shape of a prompt; the rest is checked with the outputs.
  std::int64_t prompt_length(const py::array& tokens) const {
    if (ragged_) throw std::runtime_error("prefill is unavailable on a ragged candidate state");
    // The rank is tested first, since shape(0) and shape(1) exist only on a matrix.
    if (!is_int64_matrix(tokens) || tokens.shape(0) != shape_.batch_size) {
      throw py::value_error("tokens must be contiguous int64 [batch_size, sequence_length]");
    }
    return tokens.shape(1);
  }

  // The frame both prefills share: rows of `count` tokens into `entries` output slots.
  template <class RowWork>
  void run_prefill(std::int64_t count, std::int64_t entries, const CandidateTables& out, RowWork&& row_work) {
    // Needed here although prefill and prefill_selected have already checked, because prefill_into
    // comes straight to this point.
    validate_runtime_positions();
    guard_.require_writeable();
    const auto held = run_locked([&] {
      runner_->ensure_pool(kPrefillPoolRows);
      // Placed before the fills, so that a state with content is refused while the caller's output
      // arrays are still untouched.
      require_empty_rows(count);
      out.fill_empty(entries, shape_.candidates_per_row());
      out.fill_counts(entries);
      runner_->parallel_for_rows(kPrefillPoolRows, row_work);
    });
    // A prompt of T tokens fills history columns 0 .. T - 1, so the next step goes to column T.
    publish_uniform_position(count);
  }

  // A prefill replays the prompt from position 0, which is only right on rows with no content.
  void require_empty_rows(std::int64_t count) const {
    // position_ alone is not enough: a prefill that failed midway publishes nothing, so position_
    // is still 0 while some rows already have content. The loop stops at the first row that is not
    // empty.
    bool empty = position_ == 0;
    for (std::int64_t row = 0; empty && row < shape_.batch_size; ++row) empty = rows_->row_is_empty(row);
    if (!empty) throw std::runtime_error("prefill requires an empty candidate state");
    if (count > shape_.max_length) throw std::runtime_error("candidate state capacity exceeded");
  }

  // The position checks of a prefill as far as they can run before its outputs exist.
  // position_ is only written with the interpreter lock held, so this read is safe.
  void require_prefill_room(std::int64_t count) const {
    // Throws the same messages as require_empty_rows, so the caller sees one error whichever check
    // finds it. The rows themselves are left to that function, which runs under the state lock.
    if (position_ != 0) throw std::runtime_error("prefill requires an empty candidate state");
    if (count > shape_.max_length) throw std::runtime_error("candidate state capacity exceeded");
  }

  // Keeps three copies equal: the member, the positions array and the owner's own position. The
  // owner is a Python object, so the interpreter lock must be held.
  void publish_uniform_position(std::int64_t position) {
    position_ = position;
    std::fill_n(positions_data_, shape_.batch_size, position_);
    sync_owner_position(owner_, position_);
  }

  py::object owner_;
  // These arrays own the memory behind the raw pointers in rows_. Being declared earlier, they are
  // released after it.
  AutomatonHostArrays host_;
  HostArray<std::int64_t> occurrences_, frequency_, lazy_prefix_, lazy_delta_;
  HostArray<std::int32_t> occurrence_size_, lazy_size_;
  py::array_t<std::int64_t> positions_;
  // Points into positions_, which therefore must not be rebound after construction.
  std::int64_t* positions_data_ = nullptr;
  std::array<ByteExtent, kStateArrays> storage_extents_;
  std::unique_ptr<CandidateRows> rows_;  // owns the per-row lists of occupied hash slots
  // Its pool is requested by the uniform step and the prefills only; masked steps and resets go
  // through their rows on one thread.
  std::unique_ptr<RowRunner> runner_;
  HostCallGuard guard_{"corrupted candidate state"};
  CandidateShape shape_;
  // Tokens consumed by every row of a uniform state. A ragged state never updates it, so there it
  // keeps the value read at construction.
  std::int64_t position_ = 0;
  bool ragged_ = false;
};

}  // namespace

void register_native_candidate_state(py::module_& m) {
  using State = NativeCandidateState;
  // Bundles the five separate Python arguments into one value. A py::array parameter accepts only
  // a numpy array and converts nothing, so a list is refused instead of having results written to
  // a temporary copy.
  auto outputs = [](const py::array& source, const py::array& length, const py::array& state,
                    const py::array& frequency, const py::array& count) {
    return OutputArrays{source, length, state, frequency, count};
  };
  py::class_<State>(m, "NativeCandidateState",
                    "Suffix automaton with per-state occurrence lists, working in place on a CandidateState's "
                    "arrays; every step reports up to suffix_k * occurrences_r earlier occurrences per row.")
      .def(py::init<const py::object&>(), "Binds the host's arrays; the host keeps owning them.")
      .def("step", &State::step,
           "Feeds one token per row; returns (source, length, state, frequency, count).")
      .def(
          "step_into",
          [outputs](State& self, const py::array& tokens, const py::array& source, const py::array& length,
                    const py::array& state, const py::array& frequency, const py::array& count) {
            // `outputs` is captured by value because this function is called long after the
            // registration, and its local variables, have ended.
            self.step_into(tokens, outputs(source, length, state, frequency, count));
          },
          "As step, writing into caller-owned (source, length, state, frequency, count) arrays.")
      .def("reset", &State::reset, "Empties every row and sets position to 0.")
      .def("step_masked", &State::step_masked,
           "Ragged step: only active rows advance; active rows with reset set start over.")
      .def("reset_masked", &State::reset_masked, "Ragged reset of the rows whose flag is set.")
      .def("prefill", &State::prefill,
           "Feeds a [batch_size, T] prompt to an empty state; returns the candidates of every position.")
      .def(
          "prefill_into",
          [outputs](State& self, const py::array& tokens, const py::array& source, const py::array& length,
                    const py::array& state, const py::array& frequency, const py::array& count) {
            self.prefill_into(tokens, outputs(source, length, state, frequency, count));
          },
          "As prefill, writing into caller-owned arrays.")
      .def("prefill_selected", &State::prefill_selected,
           "As prefill, reporting candidates only at the given [batch_size, Q] query positions.")
      .def_property_readonly("position", &State::position,
                             "Tokens consumed by every row of a uniform state.")
      .def_property_readonly("positions", &State::positions,
                             "The live int64 [batch_size] positions array (the host's own in ragged mode).")
      .def_property_readonly("worker_count", &State::worker_count,
                             "Worker threads of the state's row pool; 0 until a call large enough creates it.");
}

}  // namespace lumo
