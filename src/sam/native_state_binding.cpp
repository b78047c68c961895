// NativeState: the suffix-automaton state bound in place to the arrays of a host
// `_StatefulInferenceState`. Argument checks and publication happen here with the
// interpreter lock held; row work runs in SuffixAutomatonRows without it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "module/array_checks.hpp"
#include "module/call_arrays.hpp"
#include "module/draft_outputs.hpp"
#include "module/host_call_guard.hpp"
#include "module/owner_binding.hpp"
#include "module/registration.hpp"
#include "module/row_thread_pool.hpp"
#include "sam/suffix_automaton_rows.hpp"

namespace py = pybind11;

namespace lumo {
namespace {

// Python calls enter through NativeState, which checks arguments, enters the call guard, runs the
// row work and then returns fresh arrays or fills the caller's. The constructor validates the host
// arrays and turns them into raw pointers for SuffixAutomatonRows, so later calls work straight on
// the host's memory. A state is either uniform, with one position shared by all rows and fed by
// step and prefill, or ragged, with one position per row and fed by step_masked. Calls that feed
// tokens publish positions only after the row work has succeeded. Drafts and sources read what
// those calls left behind and move no position.
constexpr std::int64_t kStepPoolRows = 64;
// Lower than the step threshold because one prefill row processes a whole prompt, while one step
// row processes a single token.
constexpr std::int64_t kPrefillPoolRows = 4;

// The mode is fixed at construction by whether the host has a `positions` attribute. An array
// added to the class's own payload has to be added in bind_arrays, validate_shapes,
// require_outside_storage, record_bound_arrays and host_pointers alike.
class NativeState {
 public:
  // Order matters here: capacities are read from the bound arrays, the first validation makes
  // batch_size_ usable as an allocation size, and the positions array must be final before it is
  // recorded. An exception at any stage means no NativeState is created.
  explicit NativeState(const py::object& host) {
    // A weak reference, so this object does not itself keep the host alive.
    owner_ = make_owner_weakref(host);
    if (host.attr("native_abi_version").cast<std::int64_t>() != 1) {
      throw py::value_error("unsupported native state ABI");
    }
    bind_arrays(host);
    batch_size_ = host.attr("batch_size").cast<std::int64_t>();
    max_length_ = host.attr("max_length").cast<std::int64_t>();
    position_ = host.attr("position").cast<std::int64_t>();
    state_capacity_ = host_.head.shape(1);
    edge_capacity_ = host_.edge_token.shape(1);
    hash_capacity_ = host_.hash_state.shape(1);
    validate_shapes();
    // A uniform state keeps this private array, filled with the shared position, so that
    // copy_drafts can read one position per row in either mode. For a ragged state bind_positions
    // replaces it with the host's array.
    positions_ = py::array_t<std::int64_t>(batch_size_);
    std::fill_n(positions_.mutable_data(), batch_size_, position_);
    if (py::hasattr(host, "positions")) bind_positions(host.attr("positions"));
    // Again: that look-up may run host code that resizes the arrays checked above.
    validate_shapes();
    record_bound_arrays();
    rows_ = std::make_unique<SuffixAutomatonRows>(host_pointers(), shape());
    runner_ = std::make_unique<RowRunner>(batch_size_);
    guard_.claim_host(host_.hash_state.data());
    // The callback holds a bare pointer to the rows. That works because guard_ is declared after
    // rows_ and is therefore destroyed first; keep that order of members.
    guard_.on_failed_call([](void* rows) { static_cast<SuffixAutomatonRows*>(rows)->mark_all_suspect(); }, rows_.get());
  }

  // Feeds one token to each row at the shared position and returns one answer per row. If the work
  // throws, publication is skipped and position_ keeps its old value.
  py::array_t<std::int64_t> step(const TokenArgument& argument) {
    const py::array& tokens = argument.array;
    const auto entered = guard_.enter();
    if (ragged_) throw std::runtime_error("uniform step is unavailable on a ragged state");
    if (!has_shape(tokens, {batch_size_})) throw py::value_error("tokens must be contiguous int64 [batch_size]");
    guard_.require_writeable();
    // The local array keeps the memory behind `input` alive until the call returns, including
    // while rows run without the interpreter lock.
    const py::array aligned = aligned_int64_input(tokens);
    auto result = new_array<std::int64_t>({batch_size_});
    const auto* input = static_cast<const std::int64_t*>(aligned.data());
    std::int64_t* answers = result.mutable_data();
    const auto held = guard_.run(batch_size_ <= kGilKeepingRows, [&] {
      // Created under the state lock: another call's rows may be reading the pool.
      runner_->ensure_pool(kStepPoolRows);
      // Tested inside the locked work because another call may advance position_ while this one
      // waits. With max_length_ 6, a step at position 5 passes and publishes 6; the next one
      // throws before any row is touched.
      if (position_ >= max_length_) throw std::runtime_error("inference state capacity exceeded");
      const std::int64_t position = position_;
      runner_->parallel_for_rows(kStepPoolRows, [&](std::int64_t row) {
        answers[row] = rows_->step_row(row, input[row], position);
      });
    }, [this] { rows_->mark_all_suspect(); });
    // `held` is still in scope, so the new position is published before the next call can get the
    // state lock.
    publish_uniform_position(position_ + 1);
    return result;
  }

  // Rows are stepped one after another on the calling thread. For example, with positions {7, 3,
  // 9}, active {1, 1, 0} and reset {0, 1, 1}, row 0 steps at 7 and ends at 8, row 1 is cleared,
  // steps at 0 and ends at 1, and row 2 stays at 9 with answer -1.
  py::array_t<std::int64_t> step_masked(const py::array& tokens, const py::array& active, const py::array& reset) {
    const auto entered = guard_.enter();
    if (!ragged_) throw std::runtime_error("step_masked requires a ragged state");
    checked_vector(tokens, "tokens", "int64");
    const py::array aligned = aligned_int64_input(tokens);
    const auto* input = static_cast<const std::int64_t*>(aligned.data());
    const StepMasks masks = checked_step_masks(active, reset, batch_size_);
    const std::vector<std::uint8_t>& is_active = masks.active;
    const std::vector<std::uint8_t>& is_reset = masks.reset;
    guard_.require_writeable();
    py::array_t<std::int64_t> result(batch_size_);
    std::int64_t* answers = result.mutable_data();
    // Inactive rows are skipped below, so this -1 is what they return.
    std::fill_n(answers, batch_size_, -1);
    std::int64_t* positions = positions_.mutable_data();
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(batch_size_));
    const auto held = run_locked([&] {
      // One read of the host's positions: another thread may write them while this
      // call runs without the GIL, and the rows step from the values checked here.
      std::copy_n(positions, batch_size_, new_positions.begin());
      // All rows are checked before the first one is changed, so a bad position in the last row
      // cannot leave earlier rows already stepped. Rows about to be reset are exempt, since their
      // old position is not used.
      for (std::int64_t row = 0; row < batch_size_; ++row) {
        if (!is_active[row] || is_reset[row]) continue;
        if (new_positions[row] < 0) throw std::runtime_error("inference position must be non-negative");
        if (new_positions[row] >= max_length_) throw std::runtime_error("inference state capacity exceeded");
      }
      for (std::int64_t row = 0; row < batch_size_; ++row) {
        const std::int64_t start = is_active[row] && is_reset[row] ? 0 : new_positions[row];
        new_positions[row] = start;
        if (!is_active[row]) continue;
        if (is_reset[row]) rows_->reset_row(row);
        answers[row] = rows_->step_row(row, input[row], start);
        new_positions[row] = start + 1;
      }
    });
    // Reached only when every row succeeded; after an exception the host's positions are not
    // written by this call.
    std::copy(new_positions.begin(), new_positions.end(), positions);
    return result;
  }

  // Returns an answer for every token of every row. A sequence length of 0 is accepted on an empty
  // state: no row runs and the position stays 0.
  py::array_t<std::int64_t> prefill(const py::array& tokens) {
    const auto entered = guard_.enter();
    if (ragged_) throw std::runtime_error("prefill is unavailable on a ragged state");
    if (!has_dtype<std::int64_t>(tokens)) throw py::type_error("tokens must have dtype int64");
    if (!is_c_contiguous(tokens)) throw py::value_error("tokens must be C-contiguous");
    if (tokens.ndim() != 2 || tokens.shape(0) != batch_size_) {
      throw py::value_error("tokens must be contiguous int64 [batch_size, sequence_length]");
    }
    const std::int64_t count = tokens.shape(1);
    guard_.require_writeable();
    const py::array aligned = aligned_int64_input(tokens);
    py::array_t<std::int64_t> result({batch_size_, count});
    const auto* input = static_cast<const std::int64_t*>(aligned.data());
    std::int64_t* answers = result.mutable_data();
    const auto held = run_locked([&] {
      runner_->ensure_pool(kPrefillPoolRows);
      // position_ alone is not enough: it also stays 0 when a first step fails after writing to
      // some rows, so each row is asked as well.
      if (position_ != 0 || !all_rows_fresh()) throw std::runtime_error("prefill requires an empty inference state");
      // A prompt of exactly max_length_ tokens is allowed, but it leaves no room for a later step.
      if (count > max_length_) throw std::runtime_error("inference state capacity exceeded");
      if (count > 0) {
        runner_->parallel_for_rows(kPrefillPoolRows, [&](std::int64_t row) {
          // Input and answers share the same row-major layout. With count 3, row 2 reads and
          // writes elements 6 to 8, so parallel rows never write the same answer.
          rows_->prefill_row(row, input + row * count, count, answers + row * count);
        });
      }
    });
    publish_uniform_position(count);
    return result;
  }

  // The output arrays come from new_draft, so they need no overlap test against the state's
  // storage, unlike those given to draft_into.
  py::tuple draft(std::int64_t k) {
    const auto entered = guard_.enter();
    return new_draft(batch_size_, k, [&](const DraftOutputs& out) { copy_drafts(k, out); });
  }

  // k is checked before the buffers because their expected shape depends on it.
  void draft_into(std::int64_t k, const py::array& tokens, const py::array& lengths) {
    const auto entered = guard_.enter();
    checked_draft_length(k);
    const DraftOutputs out = checked_draft_outputs(tokens, lengths, batch_size_, k);
    require_outside_storage(tokens);
    require_outside_storage(lengths);
    copy_drafts(k, out);
  }

  py::array_t<std::int64_t> sources() {
    const auto entered = guard_.enter();
    auto values = new_array<std::int64_t>({batch_size_});
    std::int64_t* out = values.mutable_data();
    // Only reads, yet it takes the state lock so that it does not see rows in the middle of
    // another call's update.
    const auto held = run_locked([&] {
      for (std::int64_t row = 0; row < batch_size_; ++row) out[row] = rows_->source(row);
    });
    return values;
  }

  // Meaningful for uniform states. step_masked never changes position_, so in a ragged state it
  // keeps the value read at construction.
  std::int64_t position() const { return position_; }
  py::array positions() const { return positions_; }
  std::uint64_t worker_count() const { return runner_->worker_count(); }

 private:
  void bind_arrays(const py::object& host) {
    host_.bind_store_and_links(host);
    lct_value_ = bind<std::int64_t>(host, "lct_value");
    lct_lazy_ = bind<std::int64_t>(host, "lct_lazy");
    lct_lazy_valid_ = bind<std::uint8_t>(host, "lct_lazy_valid");
    host_.bind_stack_and_counters(host);
  }

  // Checks run from cheap to dependent: sizes first, then shapes, then counter contents, which are
  // looked at only once the shapes are known to match.
  void validate_shapes() const {
    const std::int64_t b = batch_size_, l = max_length_, s = state_capacity_, e = edge_capacity_,
                       h = hash_capacity_;
    // The unsigned comparison covers both ends of the position's range: a negative value turns
    // into a huge one and fails. A position equal to max_length_ passes, which is a full state.
    const bool sizes_ok = b > 0 && l > 0 && static_cast<std::uint64_t>(position_) <= static_cast<std::uint64_t>(l) &&
                          s > 0 && e > 0 && h > 0 && AutomatonHostArrays::row_indices_fit(s, e, h);
    const bool shapes_ok = sizes_ok && host_.shapes_match(b, l, s, e, h) && has_shape(lct_value_, {b, s}) &&
                           has_shape(lct_lazy_, {b, s}) && has_shape(lct_lazy_valid_, {b, s});
    if (!shapes_ok) throw py::value_error("incompatible _StatefulInferenceState layout");
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8 and is
    // rejected. Zero would pass this test but has already failed h > 0.
    if ((h & (h - 1)) != 0) throw py::value_error("hash capacity must be a power of two");
    if (!host_.counters_valid(s, e)) throw py::value_error("incompatible _StatefulInferenceState counters");
  }

  // A wrong type or dtype raises TypeError, a wrong layout ValueError. The values are not checked
  // here, because the host may change them later; step_masked checks them on each call.
  void bind_positions(const py::object& value) {
    ragged_ = true;
    if (!py::isinstance<py::array>(value) || !has_dtype<std::int64_t>(py::reinterpret_borrow<py::array>(value))) {
      throw py::type_error("positions has an unexpected dtype");
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (!is_writeable(array) || !is_c_contiguous(array) || !has_shape(array, {batch_size_})) {
      throw py::value_error("positions must be writable contiguous int64 [batch_size]");
    }
    require_aligned<std::int64_t>(array, "positions");
    // Shares the host's buffer rather than copying it, so positions written by step_masked are
    // seen by the host at once.
    positions_ = py::reinterpret_borrow<py::array_t<std::int64_t>>(array);
  }

  // Rows copy their history after their source; positions come from host memory and
  // are range-checked by the row code. The caller has entered the call.
  void copy_drafts(std::int64_t k, const DraftOutputs& out) {
    const std::int64_t* positions = positions_.data();
    const auto held = run_locked([&] {
      runner_->ensure_pool(kStepPoolRows);
      runner_->parallel_for_rows(kStepPoolRows, [&](std::int64_t row) {
        // Each row owns k consecutive token slots: with k 4, row 2 writes from element 8 and may
        // use up to element 11.
        out.lengths[row] = rows_->draft_row(row, positions[row], k, out.tokens + row * k);
      });
    });
  }

  // Parallel rows read the history while writing the outputs: they may not share a byte.
  void require_outside_storage(const py::array& output) const {
    const ByteExtent extent = extent_of_array(output);
    const auto check = [&](const py::array& array) {
      if (extent.intersects(extent_of_array(array))) {
        throw py::value_error("draft buffers must not overlap inference state storage");
      }
    };
    host_.for_each(check);
    // The arrays this class binds itself, which host_.for_each does not know about.
    const std::initializer_list<const py::array*> payload = {&lct_value_, &lct_lazy_, &lct_lazy_valid_, &positions_};
    for (const py::array* array : payload) check(*array);
  }

  void record_bound_arrays() {
    host_.record_into(guard_.bound());
    guard_.bound().record("lct_value", lct_value_);
    guard_.bound().record("lct_lazy", lct_lazy_);
    guard_.bound().record("lct_lazy_valid", lct_lazy_valid_);
    guard_.bound().record("positions", positions_);
  }

  // A failed call may have left rows half-written or found them damaged: each row's
  // next reset then clears it whole.
  template <class Work>
  StateLock::Held run_locked(Work&& work) {
    return guard_.run_without_gil(work, [this] { rows_->mark_all_suspect(); });
  }

  // The list is matched to SamHostArrays by position. Neighbours such as lct_value_ and lct_lazy_
  // have the same element type, so swapping two of them would still compile and quietly mix up the
  // data.
  SamHostArrays host_pointers() {
    AutomatonHostArrays& h = host_;
    return {h.history.mutable_data(),     h.edge_token.mutable_data(),  h.hash_token.mutable_data(),
            lct_value_.mutable_data(),    lct_lazy_.mutable_data(),     h.head.mutable_data(),
            h.edge_target.mutable_data(), h.edge_next.mutable_data(),   h.hash_state.mutable_data(),
            h.hash_edge.mutable_data(),   h.suffix_link.mutable_data(), h.length.mutable_data(),
            h.lct_left.mutable_data(),    h.lct_right.mutable_data(),   h.lct_parent.mutable_data(),
            h.lct_stack.mutable_data(),   h.last.mutable_data(),        h.size.mutable_data(),
            h.edge_count.mutable_data(),  lct_lazy_valid_.mutable_data()};
  }

  SamShape shape() const { return {batch_size_, max_length_, state_capacity_, edge_capacity_, hash_capacity_}; }

  void checked_vector(const py::array& array, const char* name, const char* dtype_name) const {
    if (!has_dtype<std::int64_t>(array)) throw py::type_error(std::string(name) + " must have dtype " + dtype_name);
    if (!is_c_contiguous(array) || !has_shape(array, {batch_size_})) {
      throw py::value_error(std::string(name) + " must be contiguous [batch_size]");
    }
  }

  bool all_rows_fresh() const {
    for (std::int64_t row = 0; row < batch_size_; ++row) {
      if (!rows_->row_is_fresh(row)) return false;
    }
    return true;
  }

  // Keeps the three copies of a uniform position in step: the member, the per-row array read by
  // drafts, and the host's own. It touches Python objects, so call it with the interpreter lock
  // held.
  void publish_uniform_position(std::int64_t position) {
    position_ = position;
    std::fill_n(positions_.mutable_data(), batch_size_, position_);
    sync_owner_position(owner_, position_);
  }

  py::object owner_;
  AutomatonHostArrays host_;
  HostArray<std::int64_t> lct_value_, lct_lazy_;
  HostArray<std::uint8_t> lct_lazy_valid_;
  py::array_t<std::int64_t> positions_;
  std::unique_ptr<SuffixAutomatonRows> rows_;  // owns the per-row lists of occupied hash slots
  std::unique_ptr<RowRunner> runner_;
  HostCallGuard guard_{"corrupted inference state"};
  bool ragged_ = false;
  std::int64_t batch_size_ = 0;
  std::int64_t max_length_ = 0;
  std::int64_t position_ = 0;
  std::int64_t state_capacity_ = 0;
  std::int64_t edge_capacity_ = 0;
  std::int64_t hash_capacity_ = 0;
};

}  // namespace

// Only the draft methods name their arguments, so the others can be called by position only. The
// properties position, positions and worker_count read members directly without entering the
// guard, whereas sources goes through it.
void register_native_state(py::module_& m) {
  py::class_<NativeState>(m, "NativeState",
                          "Suffix-automaton state working in place on a _StatefulInferenceState's arrays.")
      .def(py::init<const py::object&>(), "Binds the host's arrays; the host keeps owning them.")
      .def("step", &NativeState::step, "Feeds one token per row; returns the predicted next tokens.")
      .def("step_masked", &NativeState::step_masked,
           "Ragged step: only active rows advance; active rows with reset set start over.")
      .def("prefill", &NativeState::prefill, "Feeds a [batch_size, T] prefix to a fresh state; returns every answer.")
      .def("draft", &NativeState::draft, py::arg("k"),
           "Up to k tokens per row after its source: (tokens [batch_size, k], lengths [batch_size]).")
      .def("draft_into", &NativeState::draft_into, py::arg("k"), py::arg("tokens"), py::arg("lengths"),
           "draft(k) into caller-owned int64 arrays [batch_size, k] and [batch_size].")
      .def_property_readonly("sources", &NativeState::sources,
                             "int64 [batch_size] copy: per row, the end of the occurrence its last answer came from, or -1.")
      .def_property_readonly("position", &NativeState::position,
                             "Tokens consumed by every row of a uniform state.")
      .def_property_readonly("positions", &NativeState::positions,
                             "The live int64 [batch_size] positions array (the host's own in ragged mode).")
      .def_property_readonly("worker_count", &NativeState::worker_count,
                             "Worker threads of the state's row pool; 0 until a call large enough creates it.");
}

}  // namespace lumo
