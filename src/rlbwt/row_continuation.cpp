/*
 * Reads what follows a row's source position out of its own history and hands it out as tokens.
 * draft does this for the pool's rows in parallel while holding the state's mutex, and
 * copy_row_continuation decodes codes as copy_continuation asks for them.
 */
#include "rlbwt/row_continuation.hpp"

#include "module/continuation.hpp"
#include "rlbwt/native_rlbwt_state.hpp"

namespace lumo {
namespace rlbwt {

std::int64_t copy_row_continuation(const CompactArray& history, bool compact,
                                   const std::int64_t* symbol_tokens, std::int64_t source,
                                   std::int64_t k, std::int64_t* out) {
  const auto position = static_cast<std::int64_t>(history.size());
  const auto token_at = [&](std::int64_t n) {
    const std::uint32_t code = history.read(static_cast<std::uint64_t>(n));
    return compact ? static_cast<std::int64_t>(code) : symbol_tokens[code];
  };
  return copy_continuation(position, source, k, token_at, out);
}

}  // namespace rlbwt

void NativeRLBWTState::draft(std::int64_t k, std::int64_t* tokens, std::int64_t* lengths) {
  std::lock_guard<std::mutex> lock(mutex_);
  runner_.ensure_pool(step_pool_rows);
  runner_.parallel_for_rows(step_pool_rows, [&](std::int64_t r) {
    const Row& row = rows_[static_cast<std::size_t>(r)];
    // Row r writes the k slots from r * k, so with k = 4 row 2 fills tokens[8..11] and rows never
    // overlap.
    lengths[r] = rlbwt::copy_row_continuation(row.history, compact_, row.symbol_tokens.data(), row.source,
                                              k, tokens + r * k);
  });
}

}  // namespace lumo
