#pragma once

// The tokens a row's history holds after its source, decoded from the row's codes.

#include <cstdint>

#include "rlbwt/compact_array.hpp"

namespace lumo::rlbwt {

// Copies up to k tokens of history after `source` into out (the rest -1) and returns
// their number. In dictionary mode symbol_tokens maps codes to tokens; in compact
// mode the codes are the tokens.
std::int64_t copy_row_continuation(const CompactArray& history, bool compact,
                                   const std::int64_t* symbol_tokens, std::int64_t source,
                                   std::int64_t k, std::int64_t* out);

}  // namespace lumo::rlbwt
