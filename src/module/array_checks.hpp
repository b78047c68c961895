#pragma once

// Argument checks shared by the binding files. They run with the interpreter lock held,
// before any row of a state changes.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "module/call_arrays.hpp"

namespace lumo {

template <class T>
bool has_dtype(const pybind11::array& array) {
  PyObject* descr = pybind11::detail::array_proxy(array.ptr())->descr;
  return descr == native_descr<T>() || pybind11::detail::npy_api::get().PyArray_EquivTypes_(descr, native_descr<T>());
}

inline bool is_c_contiguous(const pybind11::array& array) {
  return (array.flags() & pybind11::array::c_style) != 0;
}

inline bool is_writeable(const pybind11::array& array) { return array.writeable(); }

// numpy can hand out views at any byte offset (np.frombuffer(..., offset=1)); loads
// through a misaligned pointer are undefined behaviour.
template <class T>
bool is_aligned(const pybind11::array& array) {
  return reinterpret_cast<std::uintptr_t>(array.data()) % alignof(T) == 0;
}

template <class T>
void require_aligned(const pybind11::array& array, const std::string& name) {
  if (!is_aligned<T>(array)) throw pybind11::value_error(name + " must be aligned");
}

// A C-contiguous int64 input, or an aligned copy of it when its data is misaligned.
// Anything else is returned as it is, for the caller's own checks to refuse.
inline pybind11::array aligned_int64_input(const pybind11::array& array) {
  if (is_aligned<std::int64_t>(array) || !has_dtype<std::int64_t>(array) ||
      (array.flags() & pybind11::array::c_style) == 0) {
    return array;
  }
  std::vector<pybind11::ssize_t> shape(array.shape(), array.shape() + array.ndim());
  pybind11::array_t<std::int64_t> copy(shape);
  std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
  return copy;
}

// Raised when a call would write through an array that has become read-only.
inline void require_writeable(const pybind11::array& array) {
  if (!array.writeable()) throw pybind11::value_error("array is not writeable");
}

inline bool has_shape(const pybind11::array& array, std::initializer_list<std::int64_t> dims) {
  if (array.ndim() != static_cast<pybind11::ssize_t>(dims.size())) return false;
  pybind11::ssize_t axis = 0;
  for (const std::int64_t dim : dims) {
    if (array.shape(axis++) != dim) return false;
  }
  return true;
}

// An argument array of dtype T and exactly `shape`, C-contiguous; returns its data.
template <class T>
T* checked_input(const pybind11::array& array, const char* name, std::initializer_list<std::int64_t> shape) {
  if (!has_dtype<T>(array)) throw pybind11::type_error(std::string(name) + " has an unexpected dtype");
  if (!is_c_contiguous(array) || !has_shape(array, shape)) {
    throw pybind11::value_error(std::string(name) + " must be C-contiguous with the expected shape");
  }
  return static_cast<T*>(const_cast<void*>(array.data()));
}

// A caller-owned output: checked_input, then writable and aligned for T.
template <class T>
T* checked_output(const pybind11::array& array, const char* name, std::initializer_list<std::int64_t> shape) {
  T* data = checked_input<T>(array, name, shape);
  if (!is_writeable(array)) throw pybind11::value_error(std::string(name) + " must be writable");
  require_aligned<T>(array, name);
  return data;
}

// Flag arrays of the masked calls may be bool or uint8; any non-zero byte counts as set.
inline bool is_mask_dtype(const pybind11::array& array) {
  return has_dtype<bool>(array) || has_dtype<std::uint8_t>(array);
}

// A private copy, taken before the interpreter lock is released.
inline std::vector<std::uint8_t> mask_bytes(const pybind11::array& array) {
  const auto* data = static_cast<const std::uint8_t*>(array.data());
  std::vector<std::uint8_t> bytes(data, data + array.size());
  for (std::uint8_t& byte : bytes) byte = byte != 0;
  return bytes;
}

// The active and reset flags of a masked step: both dtypes are checked before either
// layout, then both are copied.
struct StepMasks {
  std::vector<std::uint8_t> active, reset;
};

inline StepMasks checked_step_masks(const pybind11::array& active, const pybind11::array& reset,
                                    std::int64_t batch_size) {
  if (!is_mask_dtype(active) || !is_mask_dtype(reset)) {
    throw pybind11::type_error("active and reset must have dtype bool or uint8");
  }
  for (const pybind11::array* mask : {&active, &reset}) {
    if (!is_c_contiguous(*mask) || !has_shape(*mask, {batch_size})) {
      throw pybind11::value_error("active and reset must be contiguous [batch_size]");
    }
  }
  return {mask_bytes(active), mask_bytes(reset)};
}

}  // namespace lumo
