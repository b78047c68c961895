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
    if (now->nd == 1) {
      add(ones_, array.ptr(), now, name);
    } else if (now->nd == 2) {
      add(twos_, array.ptr(), now, name);
    } else if (now->nd == 3) {
      add(threes_, array.ptr(), now, name);
    } else {
      throw pybind11::value_error(std::string(name) + " has an unexpected number of dimensions");
    }
  }

  // Throws ValueError name + " was reallocated after binding" for the first array whose
  // memory or shape changed. Reads the array objects' fields only (no attribute lookup);
  // runs on every call, so the common case is one branch-free pass per rank. The same
  // pass notes whether every array is still writeable, for all_writeable().
  void check_not_reallocated() const {
    bool writeable = true;
    const bool changed = any_changed(ones_, writeable) | any_changed(twos_, writeable) |
                         any_changed(threes_, writeable);
    if (changed) [[unlikely]] report_reallocated();
    all_writeable_ = writeable;
  }

  // Whether the last check found every array writeable (no Python code runs in between
  // within one call, so a call may rely on it until it returns).
  bool all_writeable() const { return all_writeable_; }

 private:
  static const pybind11::detail::PyArray_Proxy* proxy(PyObject* object) {
    return pybind11::detail::array_proxy(object);
  }

  template <int Rank>
  struct Entry {
    PyObject* object;
    const char* data;
    std::array<pybind11::ssize_t, Rank> dims;
    std::size_t order;  // in binding order, so the first changed array is the one named

    bool changed(bool& writeable) const {
      const auto* now = proxy(object);
      writeable &= (now->flags & pybind11::detail::npy_api::NPY_ARRAY_WRITEABLE_) != 0;
      // numpy allocates the dimensions by rank: read them only while the rank is the same.
      if (now->nd != Rank) [[unlikely]] return true;
      bool differs = now->data != data;
      for (int axis = 0; axis < Rank; ++axis) differs |= now->dimensions[axis] != dims[axis];
      return differs;
    }
  };

  template <int Rank>
  void add(std::vector<Entry<Rank>>& entries, PyObject* object, const pybind11::detail::PyArray_Proxy* now,
           const char* name) {
    Entry<Rank> entry{object, now->data, {}, names_.size()};
    for (int axis = 0; axis < Rank; ++axis) entry.dims[axis] = now->dimensions[axis];
    entries.push_back(entry);
    names_.push_back(name);
  }

  template <int Rank>
  static bool any_changed(const std::vector<Entry<Rank>>& entries, bool& writeable) {
    bool changed = false;
    for (const Entry<Rank>& entry : entries) changed |= entry.changed(writeable);
    return changed;
  }

  template <int Rank>
  static void first_changed(const std::vector<Entry<Rank>>& entries, std::size_t& first) {
    bool writeable = true;
    for (const Entry<Rank>& entry : entries) {
      if (entry.changed(writeable) && entry.order < first) first = entry.order;
    }
  }

  [[noreturn]] void report_reallocated() const {
    std::size_t first = names_.size();
    first_changed(ones_, first);
    first_changed(twos_, first);
    first_changed(threes_, first);
    throw pybind11::value_error(std::string(names_[first]) + " was reallocated after binding");
  }

  std::vector<Entry<1>> ones_;
  std::vector<Entry<2>> twos_;
  std::vector<Entry<3>> threes_;
  std::vector<const char*> names_;
  mutable bool all_writeable_ = true;
};

}  // namespace lumo
