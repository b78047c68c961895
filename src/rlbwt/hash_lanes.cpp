#include "rlbwt/hash_lanes.hpp"

#include <algorithm>

#include "rlbwt/prefetch.hpp"

namespace lumo::rlbwt {

namespace {

constexpr std::uint64_t smallest_multiplier = 257;

std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool equals_earlier(const std::array<std::uint64_t, max_hash_lanes>& multipliers,
                    std::uint32_t lane) {
  return std::find(multipliers.begin(), multipliers.begin() + lane, multipliers[lane]) !=
         multipliers.begin() + lane;
}

// Requests the lines of `lane` that hashed_common_suffix(a, b) reads while its rounds
// disagree, halving the length each time. Common suffixes are mostly far shorter than
// the texts, so those are most of its rounds; requested at once, their misses overlap.
void prefetch_hashed_common_suffix(const HashLane& lane, std::uint64_t a, std::uint64_t b) {
  for (std::uint64_t length = (std::min(a, b) + 1) / 2; length >= 1; length /= 2) {
    prefetch_line(lane.prefix_hashes + (a - length));
    prefetch_line(lane.prefix_hashes + (b - length));
    prefetch_line(lane.powers + length);
  }
}

// Lanes after the first are read only where lane 0 agrees, mostly at the short lengths
// near the end: the lines of the 64 hashes before b, at most `longest` back (those
// before a were written a moment ago).
void prefetch_near_end(const HashLane& lane, std::uint64_t b, std::uint64_t longest) {
  const std::uint64_t near = std::min<std::uint64_t>(64, longest);
  for (std::uint64_t length = 1; length <= near; length += 8) prefetch_line(lane.prefix_hashes + (b - length));
}

}  // namespace

std::array<std::uint64_t, max_hash_lanes> lane_multipliers_from_seed(std::uint64_t seed,
                                                                     std::uint32_t lanes) {
  std::array<std::uint64_t, max_hash_lanes> multipliers{};
  std::uint64_t state = seed;
  for (std::uint32_t lane = 0; lane < lanes && lane < max_hash_lanes; ++lane) {
    std::uint64_t multiplier = splitmix64_next(state) | 1;
    if (multiplier < smallest_multiplier) multiplier += 256;
    multipliers[lane] = multiplier;
    while (equals_earlier(multipliers, lane)) {
      // Stepping by 2 keeps the multiplier odd; past the wrap, jump back above 256.
      const std::uint64_t stepped = multipliers[lane] + 2;
      multipliers[lane] = stepped >= smallest_multiplier ? stepped : multipliers[lane] + 258;
    }
  }
  return multipliers;
}

std::vector<std::uint64_t> lane_power_table(std::uint64_t multiplier, std::uint64_t entries) {
  std::vector<std::uint64_t> powers(entries);
  std::uint64_t power = 1;
  for (std::uint64_t k = 0; k < entries; ++k) {
    powers[k] = power;
    power *= multiplier;
  }
  return powers;
}

std::uint64_t hashed_common_suffix(const HashLane* lanes, std::uint32_t lane_count, std::uint64_t a,
                                   std::uint64_t b) {
  std::uint64_t lo = 0;
  std::uint64_t hi = std::min(a, b) + 1;
  if (lane_count != 0) prefetch_hashed_common_suffix(lanes[0], a, b);
  for (std::uint32_t lane = 1; lane < lane_count; ++lane) prefetch_near_end(lanes[lane], b, hi / 2);
  while (lo + 1 < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    bool agree = true;
    for (std::uint32_t lane = 0; lane < lane_count && agree; ++lane) {
      agree = suffix_hash(lanes[lane].prefix_hashes, lanes[lane].powers, a, mid) ==
              suffix_hash(lanes[lane].prefix_hashes, lanes[lane].powers, b, mid);
    }
    if (agree) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace lumo::rlbwt
