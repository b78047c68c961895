#include "rlbwt/recent_occurrence.hpp"

namespace lumo::rlbwt {

std::uint64_t recent_suffix_end(const CompactArray& history, std::uint64_t end, std::uint64_t length,
                                std::uint64_t reach) {
  if (length == 0 || length >= end || end > history.size()) return 0;
  const std::uint32_t last = history.read(end - 1);
  std::uint64_t budget = reach;
  // p runs down over the candidates; each is first told apart by its last code.
  for (std::uint64_t p = end - 1; p >= length && budget != 0; --p) {
    --budget;
    if (history.read(p - 1) != last) continue;
    std::uint64_t matched = 1;
    while (matched < length && budget != 0 && history.read(p - 1 - matched) == history.read(end - 1 - matched)) {
      ++matched;
      --budget;
    }
    if (matched == length) return p;
  }
  return 0;
}

}  // namespace lumo::rlbwt
