#pragma once

// The lock of a host-bound state. Row work runs with it held and the interpreter lock
// released. The host's `position` setter runs while it is still held, so a call made
// from there on the same thread would wait for itself forever: such a call is refused
// instead, while calls from other threads wait as usual. Corrupted host memory found by
// the row code leaves as the state's own RuntimeError message.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "module/corrupted_state.hpp"

namespace lumo {

// A one-token step of at most this many rows is a short call: a few microseconds of row
// work at most, well below the interpreter's switch interval.
inline constexpr std::int64_t kGilKeepingRows = 4;

class StateLock {
 public:
  explicit StateLock(const char* corrupted_message) : corrupted_message_(corrupted_message) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // First thing of every call on the state.
  void check_not_reentered() const {
    if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) [[unlikely]] {
      throw std::runtime_error("state is already in use by this thread");
    }
  }

  // The lock as a call holds it; released (after the holder mark) when this goes away.
  class [[nodiscard]] Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)) {}
    Held& operator=(Held&& other) noexcept {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      lock_ = std::move(other.lock_);
      return *this;
    }
    ~Held() { release(); }

   private:
    friend class StateLock;
    Held(StateLock& owner, std::unique_lock<std::mutex> lock) : owner_(&owner), lock_(std::move(lock)) {
      owner_->holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void release() {
      if (owner_ == nullptr) return;
      owner_->holder_.store(std::thread::id(), std::memory_order_relaxed);
      lock_.unlock();
      owner_ = nullptr;
    }

    StateLock* owner_ = nullptr;
    std::unique_lock<std::mutex> lock_;
  };

  // Runs `work` with the interpreter lock released and the state lock held, and returns
  // the held lock, so the caller publishes results under both. When `work` throws,
  // `on_failure` runs first (still under the state lock), then the interpreter lock is
  // re-acquired before the state lock is released. Corrupted host memory found by the
  // row code fails the call with the state's message.
  template <class Work, class OnFailure>
  Held run_without_gil(Work&& work, OnFailure&& on_failure) {
    Held held;
    // Rows touch only host and output memory, never Python objects; the mutex is taken
    // without the interpreter lock so a waiting thread never blocks Python.
    pybind11::gil_scoped_release release;
    held = Held(*this, std::unique_lock<std::mutex>(mutex_));
    run_checked(work, on_failure);
    return held;
  }

  // As run_without_gil, except that a short call (see kGilKeepingRows) which finds the
  // state lock free keeps the interpreter lock: for a step of a few rows, releasing and
  // re-taking it costs more than the rows. Waiting for the state lock never happens with
  // the interpreter lock held, so a call that holds the state lock and wants the
  // interpreter lock back cannot be blocked by this one.
  template <class Work, class OnFailure>
  Held run(bool short_call, Work&& work, OnFailure&& on_failure) {
    if (short_call) {
      std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
      if (lock.owns_lock()) {
        Held held(*this, std::move(lock));
        run_checked(work, on_failure);
        return held;
      }
    }
    return run_without_gil(work, on_failure);
  }

 private:
  template <class Work, class OnFailure>
  void run_checked(Work& work, OnFailure& on_failure) {
    try {
      work();
    } catch (const CorruptedState&) {
      on_failure();
      throw std::runtime_error(corrupted_message_);
    } catch (...) {
      on_failure();
      throw;
    }
  }

  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  const char* corrupted_message_;
};

}  // namespace lumo
