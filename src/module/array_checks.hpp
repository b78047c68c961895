#pragma once

// Argument checks shared by the binding files. They run with the interpreter lock held,
// before any row of a state changes.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace lumo {

template <class T>
bool has_dtype(const pybind11::array& array) {
  return array.dtype().is(pybind11::dtype::of<T>()) ||
         array.dtype().equal(pybind11::dtype::of<T>());
}

inline bool is_c_contiguous(const pybind11::array& array) {
  return (array.flags() & pybind11::array::c_style) != 0;
}

inline bool is_writeable(const pybind11::array& array) { return array.writeable(); }

// Raised when a call would write through an array that has become read-only.
inline void require_writeable(const pybind11::array& array) {
  if (!array.writeable()) throw pybind11::value_error("array is not writeable");
}

}  // namespace lumo
