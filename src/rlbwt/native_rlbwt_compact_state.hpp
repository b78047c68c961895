#pragma once

#include <cstdint>
#include <stdexcept>

#include "rlbwt/native_rlbwt_state.hpp"

namespace lumo {

// State for tokens in [0, vocabulary_size) with vocabulary_size at most 256: the
// tokens are their own codes, so rows keep counts instead of a dictionary.
class NativeRLBWTCompactState : public NativeRLBWTState {
 public:
  static constexpr std::uint32_t default_vocabulary_size = 256;

  NativeRLBWTCompactState(std::int64_t batch_size, std::int64_t max_length,
                          std::uint32_t vocabulary_size = default_vocabulary_size)
      : NativeRLBWTState(batch_size, max_length, 0, 0, checked_vocabulary(vocabulary_size)),
        vocabulary_size_(vocabulary_size) {}

  std::uint32_t vocabulary_size() const { return vocabulary_size_; }

 protected:
  std::uint64_t object_size() const override { return sizeof(NativeRLBWTCompactState); }

 private:
  // Runs before the base checks, where 0 would mean dictionary mode.
  static std::uint32_t checked_vocabulary(std::uint32_t vocabulary_size) {
    if (vocabulary_size < 1 || vocabulary_size > 256) {
      throw std::invalid_argument("vocabulary_size must be in [1, 256]");
    }
    return vocabulary_size;
  }

  std::uint32_t vocabulary_size_;
};

}  // namespace lumo
