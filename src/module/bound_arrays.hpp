#pragma once

// What a host-bound state recorded of each array it binds: the array object, its data
// pointer and its shape. numpy lets Python code resize an array in place
// (`resize(..., refcheck=False)`) or reshape it through its `shape` attribute while the
// state holds it; the old memory may then be gone. Every call compares the recorded
// figures with the array objects' current ones before it touches any of them. Needs
// the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

class BoundArrays {
 public:
  // `array` must stay referenced by the caller for as long as this record is used.
  void record(const char* name, const pybind11::array& array) {
    const auto* now = proxy(array.ptr());
    const Recorded recorded{array.ptr(), now->data, name, recorded_++};
    if (now->nd == 1) {
      ones_.push_back({recorded, {now->dimensions[0]}});
    } else if (now->nd == 2) {
      twos_.push_back({recorded, {now->dimensions[0], now->dimensions[1]}});
    } else if (now->nd == 3) {
      threes_.push_back({recorded, {now->dimensions[0], now->dimensions[1], now->dimensions[2]}});
    } else {
      throw pybind11::value_error(std::string(name) + " has an unexpected number of dimensions");
    }
  }

  // Throws ValueError name + " was reallocated after binding" for the first array whose
  // memory or shape changed. Reads the array objects' fields only (no attribute lookup);
  // runs on every call, so the common case is one branch-free pass per rank.
  void check_not_reallocated() const {
    if (any_changed(ones_) | any_changed(twos_) | any_changed(threes_)) [[unlikely]] report_reallocated();
  }

 private:
  static const pybind11::detail::PyArray_Proxy* proxy(PyObject* object) {
    return pybind11::detail::array_proxy(object);
  }

  struct Recorded {
    PyObject* object;
    const char* data;
    const char* name;
    std::size_t order;  // in binding order, so the first changed array is the one named
  };

  template <int Rank>
  struct Entry {
    Recorded array;
    std::array<pybind11::ssize_t, Rank> dims;

    bool changed() const {
      const auto* now = proxy(array.object);
      bool differs = now->data != array.data || now->nd != Rank;
      // Dimensions are read only when the rank still matches (numpy allocates them by rank).
      if (differs) return true;
      for (int axis = 0; axis < Rank; ++axis) differs |= now->dimensions[axis] != dims[axis];
      return differs;
    }
  };

  template <int Rank>
  static bool any_changed(const std::vector<Entry<Rank>>& entries) {
    bool changed = false;
    for (const Entry<Rank>& entry : entries) changed |= entry.changed();
    return changed;
  }

  template <int Rank>
  static void first_changed(const std::vector<Entry<Rank>>& entries, const Recorded*& first) {
    for (const Entry<Rank>& entry : entries) {
      if (entry.changed() && (first == nullptr || entry.array.order < first->order)) first = &entry.array;
    }
  }

  [[noreturn]] void report_reallocated() const {
    const Recorded* first = nullptr;
    first_changed(ones_, first);
    first_changed(twos_, first);
    first_changed(threes_, first);
    throw pybind11::value_error(std::string(first->name) + " was reallocated after binding");
  }

  std::vector<Entry<1>> ones_;
  std::vector<Entry<2>> twos_;
  std::vector<Entry<3>> threes_;
  std::size_t recorded_ = 0;
};

}  // namespace lumo
