#pragma once

// Binding a native state to the arrays of a host Python object. Every host-bound
// state (the plain suffix-automaton state, the candidate state) uses these as they
// are: bind<T>(owner, "name") for each array, make_owner_weakref once, and
// sync_owner_position after each uniform call. All of them need the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "module/array_checks.hpp"
#include "module/bound_arrays.hpp"

namespace lumo {

// The host's array `name` itself (not a view of it), so later writeability checks see
// the flags the host sets. A copy would silently keep updates from the host, so layouts
// other than C-contiguous are refused.
template <class T>
pybind11::array_t<T, pybind11::array::c_style> bind(const pybind11::handle& owner, const char* name) {
  pybind11::object value = owner.attr(name);
  if (!pybind11::isinstance<pybind11::array>(value) || !has_dtype<T>(pybind11::reinterpret_borrow<pybind11::array>(value))) {
    throw pybind11::type_error(std::string(name) + " has an unexpected dtype");
  }
  auto array = pybind11::reinterpret_borrow<pybind11::array>(value);
  if (!is_c_contiguous(array)) throw pybind11::value_error(std::string(name) + " must be C-contiguous");
  if (!is_writeable(array)) throw pybind11::value_error(std::string(name) + " is readonly");
  require_aligned<T>(array, name);
  return pybind11::reinterpret_borrow<pybind11::array_t<T, pybind11::array::c_style>>(array);
}

template <class T>
using HostArray = pybind11::array_t<T, pybind11::array::c_style>;

// The host arrays every host-bound automaton state binds, whatever its states carry:
// the history, the transition store, the suffix and tree links, the splay scratch stack
// and the row counters. Hosts bind the payload arrays between the two groups.
struct AutomatonHostArrays {
  HostArray<std::int64_t> history, edge_token, hash_token;
  HostArray<std::int32_t> head, edge_target, edge_next, hash_state, hash_edge, suffix_link, length, lct_left,
      lct_right, lct_parent, lct_stack, last, size, edge_count;

  void bind_store_and_links(const pybind11::handle& owner) {
    history = bind<std::int64_t>(owner, "history");
    head = bind<std::int32_t>(owner, "head");
    edge_token = bind<std::int64_t>(owner, "edge_token");
    edge_target = bind<std::int32_t>(owner, "edge_target");
    edge_next = bind<std::int32_t>(owner, "edge_next");
    hash_state = bind<std::int32_t>(owner, "hash_state");
    hash_token = bind<std::int64_t>(owner, "hash_token");
    hash_edge = bind<std::int32_t>(owner, "hash_edge");
    suffix_link = bind<std::int32_t>(owner, "suffix_link");
    length = bind<std::int32_t>(owner, "length");
    lct_left = bind<std::int32_t>(owner, "lct_left");
    lct_right = bind<std::int32_t>(owner, "lct_right");
    lct_parent = bind<std::int32_t>(owner, "lct_parent");
  }

  void bind_stack_and_counters(const pybind11::handle& owner) {
    lct_stack = bind<std::int32_t>(owner, "lct_stack");
    last = bind<std::int32_t>(owner, "last");
    size = bind<std::int32_t>(owner, "size");
    edge_count = bind<std::int32_t>(owner, "edge_count");
  }

  // B rows, L history positions, S states, E edges, H hash slots.
  bool shapes_match(std::int64_t b, std::int64_t l, std::int64_t s, std::int64_t e, std::int64_t h) const {
    return has_shape(history, {b, l}) && has_shape(head, {b, s}) && has_shape(edge_token, {b, e}) &&
           has_shape(edge_target, {b, e}) && has_shape(edge_next, {b, e}) && has_shape(hash_state, {b, h}) &&
           has_shape(hash_token, {b, h}) && has_shape(hash_edge, {b, h}) && has_shape(suffix_link, {b, s}) &&
           has_shape(length, {b, s}) && has_shape(lct_left, {b, s}) && has_shape(lct_right, {b, s}) &&
           has_shape(lct_parent, {b, s}) && has_shape(lct_stack, {b, s}) && has_shape(last, {b}) &&
           has_shape(size, {b}) && has_shape(edge_count, {b});
  }

  // State, edge and slot indices are int32 in the host arrays and in the row code.
  static bool row_indices_fit(std::int64_t s, std::int64_t e, std::int64_t h) {
    constexpr std::int64_t limit = INT32_MAX;
    return s <= limit && e <= limit && h <= limit;
  }

  // Every row has 0 <= last < S, 1 <= size <= S and 0 <= edge_count <= E.
  bool counters_valid(std::int64_t s, std::int64_t e) const {
    for (pybind11::ssize_t row = 0; row < last.size(); ++row) {
      const std::int32_t l = last.at(row), n = size.at(row), edges = edge_count.at(row);
      if (l < 0 || l >= s || n < 1 || n > s || edges < 0 || edges > e) return false;
    }
    return true;
  }

  // Calls fn(name, array) for each of the arrays above.
  template <class Fn>
  void for_each_named(Fn&& fn) const {
    const std::initializer_list<std::pair<const char*, const pybind11::array*>> arrays = {
        {"history", &history},         {"edge_token", &edge_token}, {"hash_token", &hash_token},
        {"head", &head},               {"edge_target", &edge_target}, {"edge_next", &edge_next},
        {"hash_state", &hash_state},   {"hash_edge", &hash_edge},   {"suffix_link", &suffix_link},
        {"length", &length},           {"lct_left", &lct_left},     {"lct_right", &lct_right},
        {"lct_parent", &lct_parent},   {"lct_stack", &lct_stack},   {"last", &last},
        {"size", &size},               {"edge_count", &edge_count}};
    for (const auto& [name, array] : arrays) fn(name, *array);
  }

  // Calls fn(array) for each of the arrays above (on every call: kept to a plain list).
  template <class Fn>
  void for_each(Fn&& fn) const {
    const std::initializer_list<const pybind11::array*> arrays = {
        &history,   &edge_token, &hash_token, &head,       &edge_target, &edge_next, &hash_state, &hash_edge, &suffix_link,
        &length,    &lct_left,   &lct_right,  &lct_parent, &lct_stack,   &last,      &size,       &edge_count};
    for (const pybind11::array* array : arrays) fn(*array);
  }

  void record_into(BoundArrays& bound) const {
    for_each_named([&](const char* name, const pybind11::array& array) { bound.record(name, array); });
  }
};

// A weak reference to the host, or None when its type has no weak references.
inline pybind11::object make_owner_weakref(const pybind11::handle& owner) {
  if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(owner.ptr()))) return pybind11::none();
  PyObject* ref = PyWeakref_NewRef(owner.ptr(), nullptr);
  if (ref != nullptr) return pybind11::reinterpret_steal<pybind11::object>(ref);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pybind11::error_already_set();
  PyErr_Clear();
  return pybind11::none();
}

// Writes the uniform position back to the host, if it is still alive. The attribute name
// is made once; the host is held for the assignment, whose setter may run any code.
inline void sync_owner_position(const pybind11::object& owner_ref, std::int64_t position) {
  if (owner_ref.is_none()) return;
  PyObject* target = PyWeakref_GetObject(owner_ref.ptr());
  if (target == nullptr) throw pybind11::error_already_set();
  if (target == Py_None) return;
  const auto host = pybind11::reinterpret_borrow<pybind11::object>(target);
  static PyObject* const name = PyUnicode_InternFromString("position");
  const pybind11::int_ value(position);
  if (PyObject_SetAttr(host.ptr(), name, value.ptr()) != 0) throw pybind11::error_already_set();
}

}  // namespace lumo
