#pragma once

// The per-call side of the bindings: dtype tests, the tokens argument and new result
// arrays, at a cost that stays small beside a one-row step. All of it needs the
// interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace lumo {

// numpy's own descriptor of T, looked up once and held for the life of the module (which
// refuses sub-interpreters, so there is one).
template <class T>
PyObject* native_descr() {
  static PyObject* const descr = pybind11::dtype::of<T>().release().ptr();
  return descr;
}

// A new, uninitialised C-ordered array of up to three dimensions.
template <class T>
pybind11::array_t<T> new_array(std::initializer_list<pybind11::ssize_t> shape) {
  const auto& api = pybind11::detail::npy_api::get();
  Py_intptr_t dims[3] = {0, 0, 0};
  int ndim = 0;
  for (const pybind11::ssize_t extent : shape) dims[ndim++] = extent;
  PyObject* descr = native_descr<T>();
  Py_INCREF(descr);  // the call steals it
  PyObject* array = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, ndim, dims, nullptr, nullptr, 0, nullptr);
  if (array == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::array_t<T>>(array);
}

// An ndarray (not a subclass) of T's own dtype in C order: what numpy's conversion to a
// C-contiguous T array would hand back unchanged.
template <class T>
bool is_plain_c_array(pybind11::handle object) {
  const auto& api = pybind11::detail::npy_api::get();
  if (Py_TYPE(object.ptr()) != api.PyArray_Type_) return false;
  const auto* array = pybind11::detail::array_proxy(object.ptr());
  return array->descr == native_descr<T>() && (array->flags & pybind11::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
}

// The tokens of a call that converts its argument: the caller's array itself when it is a
// plain C-contiguous int64 array, otherwise numpy's conversion of it, with the same
// errors as a py::array_t argument.
struct TokenArgument {
  pybind11::array array;
};

}  // namespace lumo

namespace pybind11::detail {

template <>
struct type_caster<lumo::TokenArgument> {
  using Converted = array_t<std::int64_t, array::c_style | array::forcecast>;
  PYBIND11_TYPE_CASTER(lumo::TokenArgument, make_caster<Converted>::name);

  bool load(handle source, bool convert) {
    if (lumo::is_plain_c_array<std::int64_t>(source)) {
      value.array = reinterpret_borrow<array>(source);
      return true;
    }
    make_caster<Converted> converted;
    if (!converted.load(source, convert)) return false;
    value.array = cast_op<Converted&&>(std::move(converted));
    return true;
  }
};

}  // namespace pybind11::detail
