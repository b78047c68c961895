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
#include "module/owner_binding.hpp"
#include "module/registration.hpp"
#include "module/row_thread_pool.hpp"
#include "sam/suffix_automaton_rows.hpp"

namespace py = pybind11;

namespace lumo {
namespace {

template <class T>
using HostArray = py::array_t<T, py::array::c_style>;
using TokenVector = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

constexpr std::int64_t kStepPoolRows = 64;
constexpr std::int64_t kPrefillPoolRows = 4;

class NativeState {
 public:
  explicit NativeState(const py::object& host) {
    owner_ = make_owner_weakref(host);
    if (host.attr("native_abi_version").cast<std::int64_t>() != 1) {
      throw py::value_error("unsupported native state ABI");
    }
    bind_arrays(host);
    batch_size_ = host.attr("batch_size").cast<std::int64_t>();
    max_length_ = host.attr("max_length").cast<std::int64_t>();
    position_ = host.attr("position").cast<std::int64_t>();
    state_capacity_ = head_.shape(1);
    edge_capacity_ = edge_token_.shape(1);
    hash_capacity_ = hash_state_.shape(1);
    validate_shapes();
    positions_ = py::array_t<std::int64_t>(batch_size_);
    std::fill_n(positions_.mutable_data(), batch_size_, position_);
    if (py::hasattr(host, "positions")) bind_positions(host.attr("positions"));
    rows_ = std::make_unique<SuffixAutomatonRows>(host_pointers(), shape());
    runner_ = std::make_unique<RowRunner>(batch_size_);
  }

  py::array_t<std::int64_t> step(const TokenVector& tokens) {
    if (ragged_) throw std::runtime_error("uniform step is unavailable on a ragged state");
    if (!has_shape(tokens, {batch_size_})) throw py::value_error("tokens must be contiguous int64 [batch_size]");
    require_bound_writeable();
    py::array_t<std::int64_t> result(batch_size_);
    const std::int64_t* input = tokens.data();
    std::int64_t* answers = result.mutable_data();
    std::unique_lock<std::mutex> lock;
    {
      // Rows touch only host memory, never Python objects.
      py::gil_scoped_release release;
      lock = std::unique_lock<std::mutex>(mutex_);
      if (position_ >= max_length_) throw std::runtime_error("inference state capacity exceeded");
      runner_->ensure_pool(kStepPoolRows);
      const std::int64_t position = position_;
      runner_->parallel_for_rows(kStepPoolRows, [&](std::int64_t row) {
        answers[row] = rows_->step_row(row, input[row], position);
      });
    }
    publish_uniform_position(position_ + 1);
    return result;
  }

  py::array_t<std::int64_t> step_masked(const py::array& tokens, const py::array& active, const py::array& reset) {
    if (!ragged_) throw std::runtime_error("step_masked requires a ragged state");
    const std::int64_t* input = checked_vector(tokens, "tokens", "int64");
    if (!is_mask_dtype(active) || !is_mask_dtype(reset)) {
      throw py::type_error("active and reset must have dtype bool or uint8");
    }
    for (const py::array* mask : {&active, &reset}) {
      if (!is_c_contiguous(*mask) || !has_shape(*mask, {batch_size_})) {
        throw py::value_error("active and reset must be contiguous [batch_size]");
      }
    }
    const std::vector<std::uint8_t> is_active = mask_bytes(active);
    const std::vector<std::uint8_t> is_reset = mask_bytes(reset);
    require_bound_writeable();
    py::array_t<std::int64_t> result(batch_size_);
    std::int64_t* answers = result.mutable_data();
    std::fill_n(answers, batch_size_, -1);
    std::int64_t* positions = positions_.mutable_data();
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(batch_size_));
    std::unique_lock<std::mutex> lock;
    {
      // Rows touch only host memory, never Python objects.
      py::gil_scoped_release release;
      lock = std::unique_lock<std::mutex>(mutex_);
      for (std::int64_t row = 0; row < batch_size_; ++row) {
        if (!is_active[row] || is_reset[row]) continue;
        if (positions[row] < 0) throw std::runtime_error("inference position must be non-negative");
        if (positions[row] >= max_length_) throw std::runtime_error("inference state capacity exceeded");
      }
      for (std::int64_t row = 0; row < batch_size_; ++row) {
        const std::int64_t start = is_active[row] && is_reset[row] ? 0 : positions[row];
        new_positions[row] = start;
        if (!is_active[row]) continue;
        if (is_reset[row]) rows_->reset_row(row);
        answers[row] = rows_->step_row(row, input[row], start);
        new_positions[row] = start + 1;
      }
    }
    std::copy(new_positions.begin(), new_positions.end(), positions);
    return result;
  }

  py::array_t<std::int64_t> prefill(const py::array& tokens) {
    if (ragged_) throw std::runtime_error("prefill is unavailable on a ragged state");
    if (!has_dtype<std::int64_t>(tokens)) throw py::type_error("tokens must have dtype int64");
    if (!is_c_contiguous(tokens)) throw py::value_error("tokens must be C-contiguous");
    if (tokens.ndim() != 2 || tokens.shape(0) != batch_size_) {
      throw py::value_error("tokens must be contiguous int64 [batch_size, sequence_length]");
    }
    const std::int64_t count = tokens.shape(1);
    require_bound_writeable();
    py::array_t<std::int64_t> result({batch_size_, count});
    const auto* input = static_cast<const std::int64_t*>(tokens.data());
    std::int64_t* answers = result.mutable_data();
    std::unique_lock<std::mutex> lock;
    {
      // Rows touch only host memory, never Python objects.
      py::gil_scoped_release release;
      lock = std::unique_lock<std::mutex>(mutex_);
      if (position_ != 0 || !all_rows_fresh()) throw std::runtime_error("prefill requires an empty inference state");
      if (count > max_length_) throw std::runtime_error("inference state capacity exceeded");
      if (count > 0) {
        runner_->ensure_pool(kPrefillPoolRows);
        runner_->parallel_for_rows(kPrefillPoolRows, [&](std::int64_t row) {
          rows_->prefill_row(row, input + row * count, count, answers + row * count);
        });
      }
    }
    publish_uniform_position(count);
    return result;
  }

  std::int64_t position() const { return position_; }
  py::array positions() const { return positions_; }
  std::uint64_t worker_count() const { return runner_->worker_count(); }

 private:
  void bind_arrays(const py::object& host) {
    history_ = bind<std::int64_t>(host, "history");
    head_ = bind<std::int32_t>(host, "head");
    edge_token_ = bind<std::int64_t>(host, "edge_token");
    edge_target_ = bind<std::int32_t>(host, "edge_target");
    edge_next_ = bind<std::int32_t>(host, "edge_next");
    hash_state_ = bind<std::int32_t>(host, "hash_state");
    hash_token_ = bind<std::int64_t>(host, "hash_token");
    hash_edge_ = bind<std::int32_t>(host, "hash_edge");
    suffix_link_ = bind<std::int32_t>(host, "suffix_link");
    length_ = bind<std::int32_t>(host, "length");
    lct_left_ = bind<std::int32_t>(host, "lct_left");
    lct_right_ = bind<std::int32_t>(host, "lct_right");
    lct_parent_ = bind<std::int32_t>(host, "lct_parent");
    lct_value_ = bind<std::int64_t>(host, "lct_value");
    lct_lazy_ = bind<std::int64_t>(host, "lct_lazy");
    lct_lazy_valid_ = bind<std::uint8_t>(host, "lct_lazy_valid");
    lct_stack_ = bind<std::int32_t>(host, "lct_stack");
    last_ = bind<std::int32_t>(host, "last");
    size_ = bind<std::int32_t>(host, "size");
    edge_count_ = bind<std::int32_t>(host, "edge_count");
  }

  void validate_shapes() const {
    const std::int64_t b = batch_size_, l = max_length_, s = state_capacity_, e = edge_capacity_,
                       h = hash_capacity_;
    const bool sizes_ok = b > 0 && l > 0 && static_cast<std::uint64_t>(position_) <= static_cast<std::uint64_t>(l) &&
                          s > 0 && e > 0 && h > 0;
    const bool shapes_ok =
        sizes_ok && has_shape(history_, {b, l}) && has_shape(head_, {b, s}) && has_shape(edge_token_, {b, e}) &&
        has_shape(edge_target_, {b, e}) && has_shape(edge_next_, {b, e}) && has_shape(hash_state_, {b, h}) &&
        has_shape(hash_token_, {b, h}) && has_shape(hash_edge_, {b, h}) && has_shape(suffix_link_, {b, s}) &&
        has_shape(length_, {b, s}) && has_shape(lct_left_, {b, s}) && has_shape(lct_right_, {b, s}) &&
        has_shape(lct_parent_, {b, s}) && has_shape(lct_value_, {b, s}) && has_shape(lct_lazy_, {b, s}) &&
        has_shape(lct_lazy_valid_, {b, s}) && has_shape(lct_stack_, {b, s}) && has_shape(last_, {b}) &&
        has_shape(size_, {b}) && has_shape(edge_count_, {b});
    if (!shapes_ok) throw py::value_error("incompatible _StatefulInferenceState layout");
    if ((h & (h - 1)) != 0) throw py::value_error("hash capacity must be a power of two");
    for (std::int64_t row = 0; row < b; ++row) {
      const std::int32_t last = last_.at(row), size = size_.at(row), edges = edge_count_.at(row);
      if (last < 0 || last >= s || size < 1 || size > s || edges < 0 || edges > e) {
        throw py::value_error("incompatible _StatefulInferenceState counters");
      }
    }
  }

  void bind_positions(const py::object& value) {
    ragged_ = true;
    if (!py::isinstance<py::array>(value) || !has_dtype<std::int64_t>(py::reinterpret_borrow<py::array>(value))) {
      throw py::type_error("positions has an unexpected dtype");
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (!is_writeable(array) || !is_c_contiguous(array) || !has_shape(array, {batch_size_})) {
      throw py::value_error("positions must be writable contiguous int64 [batch_size]");
    }
    positions_ = py::reinterpret_borrow<py::array_t<std::int64_t>>(array);
  }

  SamHostArrays host_pointers() {
    return {history_.mutable_data(),    edge_token_.mutable_data(), hash_token_.mutable_data(),
            lct_value_.mutable_data(),  lct_lazy_.mutable_data(),   head_.mutable_data(),
            edge_target_.mutable_data(), edge_next_.mutable_data(), hash_state_.mutable_data(),
            hash_edge_.mutable_data(),  suffix_link_.mutable_data(), length_.mutable_data(),
            lct_left_.mutable_data(),   lct_right_.mutable_data(),  lct_parent_.mutable_data(),
            lct_stack_.mutable_data(),  last_.mutable_data(),       size_.mutable_data(),
            edge_count_.mutable_data(), lct_lazy_valid_.mutable_data()};
  }

  SamShape shape() const { return {batch_size_, max_length_, state_capacity_, edge_capacity_, hash_capacity_}; }

  // Checked once before any row changes, so a call never leaves half-written rows.
  void require_bound_writeable() const {
    const std::initializer_list<const py::array*> written = {
        &history_,   &edge_token_, &hash_token_, &lct_value_, &lct_lazy_,     &head_,          &edge_target_,
        &edge_next_, &hash_state_, &hash_edge_,  &suffix_link_, &length_,     &lct_left_,      &lct_right_,
        &lct_parent_, &lct_stack_, &last_,       &size_,       &edge_count_, &lct_lazy_valid_, &positions_};
    for (const py::array* array : written) {
      require_writeable(*array);
    }
  }

  const std::int64_t* checked_vector(const py::array& array, const char* name, const char* dtype_name) const {
    if (!has_dtype<std::int64_t>(array)) throw py::type_error(std::string(name) + " must have dtype " + dtype_name);
    if (!is_c_contiguous(array) || !has_shape(array, {batch_size_})) {
      throw py::value_error(std::string(name) + " must be contiguous [batch_size]");
    }
    return static_cast<const std::int64_t*>(array.data());
  }

  bool all_rows_fresh() const {
    for (std::int64_t row = 0; row < batch_size_; ++row) {
      if (!rows_->row_is_fresh(row)) return false;
    }
    return true;
  }

  void publish_uniform_position(std::int64_t position) {
    position_ = position;
    std::fill_n(positions_.mutable_data(), batch_size_, position_);
    sync_owner_position(owner_, position_);
  }

  py::object owner_;
  HostArray<std::int64_t> history_, edge_token_, hash_token_, lct_value_, lct_lazy_;
  HostArray<std::int32_t> head_, edge_target_, edge_next_, hash_state_, hash_edge_, suffix_link_, length_,
      lct_left_, lct_right_, lct_parent_, lct_stack_, last_, size_, edge_count_;
  HostArray<std::uint8_t> lct_lazy_valid_;
  py::array_t<std::int64_t> positions_;
  std::unique_ptr<SuffixAutomatonRows> rows_;  // owns the per-row lists of occupied hash slots
  std::unique_ptr<RowRunner> runner_;
  std::mutex mutex_;
  bool ragged_ = false;
  std::int64_t batch_size_ = 0;
  std::int64_t max_length_ = 0;
  std::int64_t position_ = 0;
  std::int64_t state_capacity_ = 0;
  std::int64_t edge_capacity_ = 0;
  std::int64_t hash_capacity_ = 0;
};

}  // namespace

void register_native_state(py::module_& m) {
  py::class_<NativeState>(m, "NativeState",
                          "Suffix-automaton state working in place on a _StatefulInferenceState's arrays.")
      .def(py::init<const py::object&>(), "Binds the host's arrays; the host keeps owning them.")
      .def("step", &NativeState::step, "Feeds one token per row; returns the predicted next tokens.")
      .def("step_masked", &NativeState::step_masked,
           "Ragged step: only active rows advance; active rows with reset set start over.")
      .def("prefill", &NativeState::prefill, "Feeds a [batch_size, T] prefix to a fresh state; returns every answer.")
      .def_property_readonly("position", &NativeState::position)
      .def_property_readonly("positions", &NativeState::positions)
      .def_property_readonly("worker_count", &NativeState::worker_count);
}

}  // namespace lumo
