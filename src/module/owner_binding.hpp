#pragma once

// Binding a native state to the arrays of a host Python object. Every host-bound
// state (the plain suffix-automaton state, the candidate state) uses these as they
// are: bind<T>(owner, "name") for each array, make_owner_weakref once, and
// sync_owner_position after each uniform call. All of them need the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "module/array_checks.hpp"

namespace lumo {

// The host array `name` as a C-contiguous array of T sharing the host's memory.
// A copy would silently keep updates from the host, so other layouts are refused.
template <class T>
pybind11::array_t<T, pybind11::array::c_style> bind(const pybind11::handle& owner, const char* name) {
  pybind11::object value = owner.attr(name);
  if (!pybind11::isinstance<pybind11::array>(value) || !has_dtype<T>(pybind11::reinterpret_borrow<pybind11::array>(value))) {
    throw pybind11::type_error(std::string(name) + " has an unexpected dtype");
  }
  auto array = pybind11::reinterpret_borrow<pybind11::array>(value);
  if (!is_c_contiguous(array)) throw pybind11::value_error(std::string(name) + " must be C-contiguous");
  if (!is_writeable(array)) throw pybind11::value_error(std::string(name) + " is readonly");
  return pybind11::array_t<T, pybind11::array::c_style>::ensure(array);
}

// A weak reference to the host, or None when its type has no weak references.
inline pybind11::object make_owner_weakref(const pybind11::handle& owner) {
  if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(owner.ptr()))) return pybind11::none();
  PyObject* ref = PyWeakref_NewRef(owner.ptr(), nullptr);
  if (ref != nullptr) return pybind11::reinterpret_steal<pybind11::object>(ref);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pybind11::error_already_set();
  PyErr_Clear();
  return pybind11::none();
}

// Writes the uniform position back to the host, if it is still alive.
inline void sync_owner_position(const pybind11::object& owner_ref, std::int64_t position) {
  if (owner_ref.is_none()) return;
  pybind11::object host = owner_ref();
  if (host.is_none()) return;
  host.attr("position") = pybind11::int_(position);
}

}  // namespace lumo
