#include <pybind11/pybind11.h>

#include "module/registration.hpp"

namespace py = pybind11;

// The interpreter-version check comes with PYBIND11_MODULE; the module keeps no
// global state, but its classes are not prepared for sub-interpreters.
PYBIND11_MODULE(lumo_native_step, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Exact CPU SAM+LCT and RLBWT backends (no libtorch calls)";
  // Class registration (order is part of the interface):
  //   NativeState, NativeCandidateState, NativeRLBWTState, NativeRLBWTStateMC, NativeRLBWTCompactState
  // REGISTER-CLASSES-BEGIN
  lumo::register_native_state(m);
  lumo::register_native_candidate_state(m);
  lumo::register_native_rlbwt_states(m);
  // REGISTER-CLASSES-END
  m.attr("candidate_abi_version") = 1;
  m.attr("rlbwt_abi_version") = 1;
  m.attr("rlbwt_mc_abi_version") = 1;
  m.attr("rlbwt_compact_abi_version") = 1;
  lumo::register_call_floor(m);
}
