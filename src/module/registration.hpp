#pragma once

#include <pybind11/pybind11.h>

namespace lumo {

// One per binding file; module.cpp calls them in the order the classes are registered.
void register_native_state(pybind11::module_& m);
void register_native_candidate_state(pybind11::module_& m);
void register_native_rlbwt_states(pybind11::module_& m);
// Benchmarking aids, registered after the classes and attributes.
void register_call_floor(pybind11::module_& m);

}  // namespace lumo
