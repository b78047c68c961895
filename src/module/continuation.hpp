#pragma once

// The k tokens a text holds after an earlier position: the draft a speculative
// decoder checks in one pass. Shared by every backend; token_at reads the row's
// history in whatever form the backend keeps it.

#include <algorithm>
#include <cstdint>

namespace lumo {

// Number of known tokens after `source` in a text of `position` tokens, at most k.
// Sources outside [0, position) have none: a host may have rewritten its positions.
inline std::int64_t continuation_length(std::int64_t position, std::int64_t source, std::int64_t k) {
  if (source < 0 || source >= position) return 0;
  return std::min(k, position - 1 - source);
}

// Writes the continuation into out[0, length) and -1 into out[length, k); returns length.
// token_at(n) is called only for source < n < position.
template <class TokenAt>
std::int64_t copy_continuation(std::int64_t position, std::int64_t source, std::int64_t k,
                               TokenAt&& token_at, std::int64_t* out) {
  const std::int64_t length = continuation_length(position, source, k);
  for (std::int64_t i = 0; i < length; ++i) out[i] = token_at(source + 1 + i);
  std::fill(out + length, out + k, std::int64_t{-1});
  return length;
}

}  // namespace lumo
