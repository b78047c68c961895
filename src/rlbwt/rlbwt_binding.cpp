/*
 * Exposes the run-length index states to Python as three classes that share one set of functions.
 * A batch call checks its token array and allocates its result under the interpreter lock, takes
 * raw pointers from both, and then runs the row work through those pointers, usually with that
 * lock released. Results come back as new numpy arrays, except where the caller supplies the
 * outputs. Two locks are in play, the interpreter's and the state's own, and the code that creates
 * or inspects Python objects must hold the first.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "module/array_checks.hpp"
#include "module/call_arrays.hpp"
#include "module/state_lock.hpp"
#include "module/draft_outputs.hpp"
#include "module/registration.hpp"
#include "rlbwt/native_rlbwt_compact_state.hpp"
#include "rlbwt/native_rlbwt_state.hpp"
#include "rlbwt/native_rlbwt_state_mc.hpp"

namespace py = pybind11;

namespace lumo {

namespace {

using Int64Array = py::array_t<std::int64_t>;

// Validates a token argument with the interpreter lock held and returns its data.
const std::int64_t* checked_tokens(const NativeRLBWTState& state, const py::array& tokens,
                                   py::ssize_t ndim) {
  // The element type is settled before the buffer is read through an int64 pointer below.
  if (!has_dtype<std::int64_t>(tokens)) throw py::type_error("tokens must have dtype int64");
  // The index walks the buffer as plain row-major memory and knows no strides, so a transposed or
  // sliced view would feed tokens to the wrong rows.
  if (!is_c_contiguous(tokens)) throw py::value_error("tokens must be C-contiguous");
  // The dimension count is compared first because shape(0) throws on a zero-dimensional array.
  // With batch_size 4, step takes shape [4] and refuses [4, 1], which is a prefill block of length
  // 1.
  if (tokens.ndim() != ndim || tokens.shape(0) != state.batch_size()) {
    throw py::value_error(ndim == 1
                              ? "tokens must be contiguous int64 [batch_size]"
                              : "tokens must be contiguous int64 [batch_size, sequence_length]");
  }
  // The pointer is borrowed: the caller must keep the array alive for as long as the data is read.
  const auto* data = static_cast<const std::int64_t*>(tokens.data());
  // Covers the whole block before a row is touched, so a token out of range rejects the call with
  // the state unchanged. A [4, 3] block has all 12 tokens checked here.
  state.check_token_range(data, static_cast<std::uint64_t>(tokens.size()));
  return data;
}

Int64Array step(NativeRLBWTState& state, const py::array& tokens) {
  const py::array input = aligned_int64_input(tokens);  // owns the aligned copy, if one is made
  const std::int64_t* data = checked_tokens(state, input, 1);
  auto answers = new_array<std::int64_t>({state.batch_size()});
  // Taken before any release of the interpreter lock, because mutable_data inspects the Python
  // array. After the release only data and out are used.
  std::int64_t* out = answers.mutable_data();
  // A short call keeps the interpreter lock unless it would have to wait for the state's.
  if (state.batch_size() <= kGilKeepingRows && state.try_step(data, out)) return answers;
  {
    // Row work never touches Python objects; other Python threads may run meanwhile.
    py::gil_scoped_release release;
    // Reached for large batches, or when try_step returned false. A false return means nothing was
    // done, so the tokens are not fed twice.
    state.step(data, out);
  }
  return answers;
}

// Feed is the member to run, fixed at compile time, so starting from an empty state and continuing
// share the same checks and lock handling.
template <void (NativeRLBWTState::*Feed)(const std::int64_t*, std::int64_t, std::int64_t*)>
Int64Array prefill(NativeRLBWTState& state, const py::array& tokens) {
  const py::array input = aligned_int64_input(tokens);  // owns the aligned copy, if one is made
  const std::int64_t* data = checked_tokens(state, input, 2);
  // Read only after checked_tokens has confirmed two dimensions, so axis 1 exists.
  const py::ssize_t length = tokens.shape(1);
  // One answer per token, in the same row-major layout as the input: entry [b, i] belongs to token
  // i of row b.
  Int64Array answers({static_cast<py::ssize_t>(state.batch_size()), length});
  std::int64_t* out = answers.mutable_data();
  {
    // Whole blocks per row run on the pool without the interpreter lock.
    py::gil_scoped_release release;
    (state.*Feed)(data, length, out);
  }
  return answers;
}

void reset(NativeRLBWTState& state) {
  // Rebuilding every row's sequence may take a while; let other threads run.
  py::gil_scoped_release release;
  state.reset();
}

// Read writes exactly batch_size values, one per row, which is why the array is sized before the
// call. The interpreter lock is kept throughout.
template <void (NativeRLBWTState::*Read)(std::int64_t*) const>
Int64Array per_row(const NativeRLBWTState& state) {
  auto values = new_array<std::int64_t>({state.batch_size()});
  (state.*Read)(values.mutable_data());
  return values;
}

// Shared by both draft functions. Whoever calls it must hold references to the arrays behind out,
// since only their raw pointers are used once the interpreter lock is released.
void copy_drafts(NativeRLBWTState& state, std::int64_t k, const DraftOutputs& out) {
  py::gil_scoped_release release;
  state.draft(k, out.tokens, out.lengths);
}

py::tuple draft(NativeRLBWTState& state, std::int64_t k) {
  // The lambda captures by reference, so it is valid only during this call.
  return new_draft(state.batch_size(), k, [&](const DraftOutputs& out) { copy_drafts(state, k, out); });
}

// Fills the caller's arrays in place. With k = 3, a row that has a single continuation token 7
// gets [7, -1, -1] and length 1.
void draft_into(NativeRLBWTState& state, std::int64_t k, const py::array& tokens, const py::array& lengths) {
  // k is checked before it serves as an expected array dimension.
  checked_draft_length(k);
  // The output checks are an argument, so they finish under the interpreter lock before
  // copy_drafts releases it.
  copy_drafts(state, k, checked_draft_outputs(tokens, lengths, state.batch_size(), k));
}

// A negative batch_index does not count from the end: -1 raises IndexError, before any array is
// allocated.
py::tuple row_snapshot(const NativeRLBWTState& state, std::int64_t batch_index) {
  Int64Array pa;
  Int64Array lcs;
  Int64Array tokens;
  py::array_t<bool> endpoint;
  // The entry count is known only under the state lock, so the arrays are created in this callback
  // and assigned to the outer variables, which keep them alive for the filling and the return. The
  // interpreter lock stays held because the callback creates Python objects.
  state.row_snapshot(batch_index, [&](std::uint64_t entries) {
    const auto n = static_cast<py::ssize_t>(entries);
    pa = Int64Array(n);
    lcs = Int64Array(n);
    tokens = Int64Array(n);
    endpoint = py::array_t<bool>(n);
    // The order must follow the fields of SnapshotOutputs: three of the pointers have the same
    // type, so a swap would compile and mislabel the results.
    return NativeRLBWTState::SnapshotOutputs{pa.mutable_data(), lcs.mutable_data(),
                                             tokens.mutable_data(), endpoint.mutable_data()};
  });
  return py::make_tuple(pa, lcs, tokens, endpoint);
}

py::dict storage_breakdown(const NativeRLBWTState& state) {
  // One call returns all parts by value, so the dict is a copy that later steps do not update.
  const NativeRLBWTState::StorageBreakdown parts = state.storage_breakdown();
  py::dict breakdown;
  breakdown["state"] = parts.state;
  breakdown["rows"] = parts.rows;
  breakdown["history"] = parts.history;
  breakdown["dictionary"] = parts.dictionary;
  breakdown["arenas"] = parts.arenas;
  breakdown["bwt"] = parts.bwt;
  breakdown["pa"] = parts.pa;
  breakdown["lcs"] = parts.lcs;
  breakdown["histograms"] = parts.histograms;
  return breakdown;
}

}  // namespace

// The base class must be registered before the two derived ones, because pybind11 looks it up when
// they are declared. They inherit its methods and properties, so step and the rest are bound once.
void register_native_rlbwt_states(py::module_& m) {
  py::class_<NativeRLBWTState>(m, "NativeRLBWTState",
                               "Self-owned run-length BWT index per row: after every token, the token that "
                               "followed the most recent earlier occurrence of the longest repeated suffix, "
                               "or -1. Any int64 tokens.")
      .def(py::init([](std::int64_t batch_size, std::int64_t max_length) {
             // Lanes, seed and vocabulary size are fixed at 0 here, so Python cannot choose them
             // through the base class.
             return std::make_unique<NativeRLBWTState>(batch_size, max_length, 0, 0, 0);
           }),
           py::arg("batch_size"), py::arg("max_length"),
           "An empty state of batch_size rows of up to max_length tokens each.")
      .def("step", &step, py::arg("tokens"),
           "Feeds one token per row (int64 array [batch_size]); returns the int64 answers [batch_size].")
      .def("prefill", &prefill<&NativeRLBWTState::prefill>, py::arg("tokens"),
           "Feeds an int64 [batch_size, L] block into an empty state; returns the answer after every token.")
      .def("prefill_append", &prefill<&NativeRLBWTState::prefill_append>, py::arg("tokens"),
           "As prefill, continuing from the current position.")
      .def("reset", &reset,
           "Empties every row and sets position to 0; the state then behaves as a new one.")
      .def("row_snapshot", &row_snapshot, py::arg("batch_index"),
           "The row's prefixes in co-lexicographic order: (PA, LCS, following token, endpoint flag) arrays.")
      .def("draft", &draft, py::arg("k"),
           "Up to k tokens per row after its source: (tokens [batch_size, k], lengths [batch_size]).")
      .def("draft_into", &draft_into, py::arg("k"), py::arg("tokens"), py::arg("lengths"),
           "draft(k) into caller-owned int64 arrays [batch_size, k] and [batch_size].")
      .def_property_readonly("position", &NativeRLBWTState::position,
                             "Tokens consumed by every row.")
      .def_property_readonly("batch_size", &NativeRLBWTState::batch_size,
                             "Rows of the state.")
      .def_property_readonly("max_length", &NativeRLBWTState::max_length,
                             "Most tokens a row can hold.")
      .def_property_readonly("sources", &per_row<&NativeRLBWTState::sources>,
                             "int64 [batch_size]: end of the latest earlier occurrence of each row's longest repeated suffix, or -1.")
      .def_property_readonly("lrs_lengths", &per_row<&NativeRLBWTState::lrs_lengths>,
                             "int64 [batch_size]: length of each row's longest repeated suffix, 0 if none.")
      .def_property_readonly("run_counts", &per_row<&NativeRLBWTState::run_counts>,
                             "int64 [batch_size]: runs of equal following tokens in each row's co-lexicographic order.")
      .def_property_readonly("storage_bytes", &NativeRLBWTState::storage_bytes,
                             "Bytes held by the state, reserved capacity included.")
      .def_property_readonly("storage_breakdown", &storage_breakdown,
                             "Bytes held, by part (a dict); hash lanes and the pool count only in storage_bytes.");

  // Any lane count but 2 or 3, such as 1 or 4, makes the constructor throw, which Python sees as
  // ValueError.
  py::class_<NativeRLBWTStateMC, NativeRLBWTState>(m, "NativeRLBWTStateMC",
      "NativeRLBWTState measuring common suffixes longer than 64 tokens through 2 or 3 hash lanes.")
      .def(py::init<std::int64_t, std::int64_t, std::uint32_t, std::uint64_t>(),
           py::arg("batch_size"), py::arg("max_length"), py::arg("lanes"), py::arg("seed"),
           "An empty state with lanes (2 or 3) hash lanes whose multipliers are drawn from seed.")
      .def_property_readonly("lanes", &NativeRLBWTStateMC::lanes,
                             "Hash lanes per row (2 or 3).")
      .def_property_readonly("seed", &NativeRLBWTStateMC::seed,
                             "Seed the hash lanes' multipliers were drawn from.");

  // The inherited step and prefill apply the vocabulary limit through check_token_range: with a
  // vocabulary of 256, token 255 is accepted and 256 is refused.
  py::class_<NativeRLBWTCompactState, NativeRLBWTState>(m, "NativeRLBWTCompactState",
      "NativeRLBWTState for tokens in [0, vocabulary_size), at most 256; tokens are their own codes.")
      .def(py::init<std::int64_t, std::int64_t, std::uint32_t>(), py::arg("batch_size"),
           py::arg("max_length"),
           py::arg("vocabulary_size") = NativeRLBWTCompactState::default_vocabulary_size,
           "An empty state for tokens in [0, vocabulary_size), vocabulary_size at most 256.")
      .def_property_readonly("vocabulary_size", &NativeRLBWTCompactState::vocabulary_size,
                             "Tokens must lie in [0, vocabulary_size).");
}

}  // namespace lumo
