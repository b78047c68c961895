#pragma once

// Arguments of the draft calls every backend shares: k, and the two caller-owned
// outputs of draft_into. Checked with the interpreter lock held, before any row is read.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "candidate/buffer_overlap.hpp"
#include "module/array_checks.hpp"

namespace lumo {

inline std::int64_t checked_draft_length(std::int64_t k) {
  if (k < 0) throw pybind11::value_error("k must be non-negative");
  return k;
}

inline ByteExtent extent_of_array(const pybind11::array& array) {
  return byte_extent(array.data(), array.size(), array.itemsize());
}

// tokens int64 [batch_size, k] and lengths int64 [batch_size]: rows write both in
// parallel, so they may not share a byte.
struct DraftOutputs {
  std::int64_t* tokens;
  std::int64_t* lengths;
};

inline DraftOutputs checked_draft_outputs(const pybind11::array& tokens, const pybind11::array& lengths,
                                          std::int64_t batch_size, std::int64_t k) {
  DraftOutputs out{checked_output<std::int64_t>(tokens, "tokens", {batch_size, k}),
                   checked_output<std::int64_t>(lengths, "lengths", {batch_size})};
  if (extent_of_array(tokens).intersects(extent_of_array(lengths))) {
    throw pybind11::value_error("tokens and lengths must not overlap");
  }
  return out;
}

// New outputs for draft(k), filled by `fill(outputs)`; returns the tuple (tokens, lengths).
template <class Fill>
pybind11::tuple new_draft(std::int64_t batch_size, std::int64_t k, Fill&& fill) {
  pybind11::array_t<std::int64_t> tokens({batch_size, checked_draft_length(k)});
  pybind11::array_t<std::int64_t> lengths(batch_size);
  fill(DraftOutputs{tokens.mutable_data(), lengths.mutable_data()});
  return pybind11::make_tuple(tokens, lengths);
}

}  // namespace lumo
