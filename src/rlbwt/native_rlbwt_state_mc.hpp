#pragma once

#include <cstdint>
#include <stdexcept>

#include "rlbwt/native_rlbwt_state.hpp"

namespace lumo {

// Dictionary-mode state whose long common suffixes are measured through two or
// three hash lanes; results of 64 or less are always re-measured exactly.
class NativeRLBWTStateMC : public NativeRLBWTState {
 public:
  NativeRLBWTStateMC(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
                     std::uint64_t seed)
      : NativeRLBWTState(batch_size, max_length, checked_lanes(lanes), seed, 0) {}

 protected:
  std::uint64_t object_size() const override { return sizeof(NativeRLBWTStateMC); }

 private:
  // Runs before the base checks: this class has no lane-free mode.
  static std::uint32_t checked_lanes(std::uint32_t lanes) {
    if (lanes != 2 && lanes != 3) throw std::invalid_argument("lanes must be 2 or 3");
    return lanes;
  }
};

}  // namespace lumo
