// A call into the module that does no work, for benchmarks: what any step call pays at the
// least, for the dispatch of one array argument and one array result.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/registration.hpp"

namespace py = pybind11;

namespace lumo {

void register_call_floor(py::module_& m) {
  m.def(
      "noop_step", [](const py::array& tokens) { return tokens; }, py::arg("tokens"),
      "Returns tokens unchanged and does nothing else: a benchmarking aid, the floor under the "
      "cost of one step call.");
}

}  // namespace lumo
