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
  static constexpr int kMaxDims = 3;

  // `array` must stay referenced by the caller for as long as this record is used.
  void record(const char* name, const pybind11::array& array) {
    Entry entry{array.ptr(), name, proxy(array.ptr())->data, proxy(array.ptr())->nd, {}};
    if (entry.ndim > kMaxDims) throw pybind11::value_error(std::string(name) + " has too many dimensions");
    for (int axis = 0; axis < entry.ndim; ++axis) entry.dims[axis] = proxy(array.ptr())->dimensions[axis];
    entries_.push_back(entry);
  }

  // Throws ValueError name + " was reallocated after binding" for the first array whose
  // memory or shape changed. Reads the array objects' fields only (no attribute lookup).
  void check_not_reallocated() const {
    for (const Entry& entry : entries_) {
      if (!entry.unchanged()) [[unlikely]] {
        throw pybind11::value_error(std::string(entry.name) + " was reallocated after binding");
      }
    }
  }

 private:
  static const pybind11::detail::PyArray_Proxy* proxy(PyObject* object) {
    return pybind11::detail::array_proxy(object);
  }

  struct Entry {
    PyObject* object;
    const char* name;
    const char* data;
    int ndim;
    std::array<pybind11::ssize_t, kMaxDims> dims;

    bool unchanged() const {
      const auto* now = proxy(object);
      if (now->data != data || now->nd != ndim) return false;
      for (int axis = 0; axis < ndim; ++axis) {
        if (now->dimensions[axis] != dims[axis]) return false;
      }
      return true;
    }
  };

  std::vector<Entry> entries_;
};

}  // namespace lumo
