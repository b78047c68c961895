#pragma once

// The most recent earlier occurrence of a text's suffix, found by reading the history
// backwards. A frequent suffix recurs a few tokens back, where the index would have to
// search a block of positions spanning several leaves for its largest PA; reading a
// bounded stretch of history first answers most of those steps from lines in cache.

#include <cstdint>

#include "rlbwt/compact_array.hpp"

namespace lumo::rlbwt {

// The largest p < end whose `length` codes before it equal the `length` codes before
// `end`, or 0 when none is found before `reach` codes have been read (those of the
// comparisons included), and when length is 0, not below end, or end is past the history.
std::uint64_t recent_suffix_end(const CompactArray& history, std::uint64_t end, std::uint64_t length,
                                std::uint64_t reach);

}  // namespace lumo::rlbwt
