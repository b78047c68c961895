#pragma once

// Appending to a CompactArray the way the row step does, for the tests of the history.

#include <cstdint>

#include "rlbwt/compact_array.hpp"

namespace lumo::rlbwt::test {

inline std::uint32_t width_for(std::uint32_t code) {
  if (code > 65535) return CompactArray::bits32;
  if (code > 255) return CompactArray::bits16;
  if (code > 15) return CompactArray::bits8;
  return CompactArray::packed;
}

// Appends one code the way the row step does: prepare (widening when the code
// needs it), write at size(), then count it.
inline void append(CompactArray& history, std::uint32_t code) {
  const std::uint64_t n = history.size();
  const std::uint32_t need = width_for(code);
  if (need > history.width()) {
    if (history.width() == CompactArray::packed && need == CompactArray::bits8) {
      history.commit(history.prepare_promotion_append());
    } else {
      history.prepare_append(n);
      if (need == CompactArray::bits8) {
        history.commit(history.prepare_promotion_append());
      } else if (need == CompactArray::bits16) {
        history.commit(history.prepare<std::uint16_t>());
      } else {
        history.commit(history.prepare<std::uint32_t>());
      }
    }
  } else {
    history.prepare_append(n);
  }
  history.write(n, code);
  history.count_appended();
}

}  // namespace lumo::rlbwt::test
