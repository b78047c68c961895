#pragma once

// Checked unsigned arithmetic for the RLBWT memory report: a figure that would
// wrap is refused instead of reported small.

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace lumo::rlbwt {

[[noreturn]] inline void throw_storage_overflow() {
  throw std::overflow_error("native RLBWT storage size overflow");
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw_storage_overflow();
  return sum;
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) throw_storage_overflow();
  return product;
}

// Bytes reserved by a vector: its capacity times its element size.
template <class Vector>
std::uint64_t reserved_bytes(const Vector& vector) {
  if (vector.capacity() > vector.max_size()) throw_storage_overflow();
  return checked_mul(vector.capacity(), sizeof(typename Vector::value_type));
}

}  // namespace lumo::rlbwt
