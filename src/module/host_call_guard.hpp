#pragma once

// What every call of a host-bound state does before it goes near host memory, and the
// lock its row work runs under: refuse a call made from the host's own `position`
// setter, refuse arrays the host reallocated, refuse a state whose host a newer state
// bound since (see HostClaim), and refuse to write through arrays made read-only. Needs
// the interpreter lock, except inside the work it runs.

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "module/bound_arrays.hpp"
#include "module/host_claim.hpp"
#include "module/state_lock.hpp"

namespace lumo {

class HostCallGuard {
 public:
  explicit HostCallGuard(const char* corrupted_message) : lock_(corrupted_message) {}

  BoundArrays& bound() { return bound_; }

  // Last thing of a successful binding: `host_key` is the data address of an array
  // that only the host's automaton uses.
  void claim_host(const void* host_key) { claim_.claim(host_key); }

  // What a failed call does on its way out, whatever failed: the host arrays may hold
  // damage that a reset clearing only the rows' used part would keep.
  void on_failed_call(void (*mark)(void*), void* context) {
    mark_ = mark;
    mark_context_ = context;
  }

  // Held from enter() to the end of a call; runs the on_failed_call action when the call
  // leaves by an exception. Failures inside row work have marked the rows already, under
  // the state lock, so no other call's reset comes between; this catches the rest.
  class [[nodiscard]] Entered {
   public:
    explicit Entered(const HostCallGuard& guard) : guard_(guard), exceptions_(std::uncaught_exceptions()) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() {
      if (std::uncaught_exceptions() > exceptions_ && guard_.mark_ != nullptr) guard_.mark_(guard_.mark_context_);
    }

   private:
    const HostCallGuard& guard_;
    int exceptions_;
  };

  // First thing of every call.
  Entered enter() const {
    lock_.check_not_reentered();
    bound_.check_not_reallocated();
    if (!claim_.current()) throw std::runtime_error("host is bound to a newer native state");
    return Entered(*this);
  }

  // Checked once before any row changes, so a call never leaves half-written rows; the
  // flags were read by enter()'s pass over the bound arrays.
  void require_writeable() const {
    if (!bound_.all_writeable()) throw pybind11::value_error("array is not writeable");
  }

  // The state lock's two ways of running row work (see StateLock).
  template <class Work, class OnFailure>
  StateLock::Held run_without_gil(Work&& work, OnFailure&& on_failure) {
    return lock_.run_without_gil(std::forward<Work>(work), std::forward<OnFailure>(on_failure));
  }
  template <class Work, class OnFailure>
  StateLock::Held run(bool short_call, Work&& work, OnFailure&& on_failure) {
    return lock_.run(short_call, std::forward<Work>(work), std::forward<OnFailure>(on_failure));
  }

 private:
  BoundArrays bound_;
  HostClaim claim_;
  mutable StateLock lock_;
  void (*mark_)(void*) = nullptr;
  void* mark_context_ = nullptr;
};

}  // namespace lumo
