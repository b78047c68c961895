#pragma once

// Raised by row code that finds host memory it cannot trust: an index outside the row,
// a counter out of range, a walk longer than the row can be. The binding of each state
// turns it into its own RuntimeError message. Plain C++, so the row code stays free of
// Python.

#include <exception>

namespace lumo {

class CorruptedState : public std::exception {
 public:
  const char* what() const noexcept override { return "corrupted host state"; }
};

// Out of line and cold, so the checks on the row code's hot paths stay a compare and a
// branch that is never taken.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_corrupted() { throw CorruptedState(); }

}  // namespace lumo
