#include "rlbwt/symbol_dictionary.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "rlbwt/prefetch.hpp"
#include "rlbwt/storage_math.hpp"

namespace lumo::rlbwt {

namespace {

constexpr std::uint32_t lowest_bit(std::uint32_t i) { return i & (~i + 1); }

// A larger copy of `current` when it cannot hold `needed` elements.
template <class Vector>
bool grow_copy(const Vector& current, std::size_t needed, Vector& out) {
  if (current.capacity() >= needed) return false;
  out.reserve(SymbolDictionary::grown_capacity(current.capacity(), needed));
  out.assign(current.begin(), current.end());
  return true;
}

// One search over `n` sorted items from `first`, `stride` bytes apart: `lo` ends
// at the first item not before the answer, as std::partition_point would find it.
// Left uninitialised until set: a group's array is made on every batch step.
struct LockstepSearch {
  const std::uint8_t* first;
  std::size_t stride;
  std::size_t lo;
  std::size_t n;
};

// Runs the searches round by round; `before(i, item)` says whether item lies before
// the answer of search i. A group holds too few searches to keep many lines on their
// way with one probe each, so each round probes three quarter points of every window:
// half the rounds of halving, each waiting for one load time.
template <class Before>
void search_in_lockstep(LockstepSearch* searches, std::uint32_t count, Before before) {
  constexpr std::size_t kParts = 4;
  for (bool active = true; active;) {
    active = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const LockstepSearch& s = searches[i];
      for (std::size_t part = 1; s.n > 0 && part < kParts; ++part) {
        prefetch_line(s.first + (s.lo + s.n * part / kParts) * s.stride);
      }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      LockstepSearch& s = searches[i];
      if (s.n == 0) continue;
      // The answer lies in [lo, end]; items ascend, so each probe keeps one side.
      std::size_t lo = s.lo;
      std::size_t end = s.lo + s.n;
      for (std::size_t part = 1; part < kParts; ++part) {
        const std::size_t at = s.lo + s.n * part / kParts;
        if (at < lo || at >= end) continue;
        if (before(i, s.first + at * s.stride)) {
          lo = at + 1;
        } else {
          end = at;
        }
      }
      s.lo = lo;
      s.n = end - lo;
      active = active || s.n > 0;
    }
  }
}

}  // namespace

// A lookup alone, as the step of one row makes it: the same places as find_each
// (which the tests check), without the lockstep's bookkeeping.
SymbolDictionary::Place SymbolDictionary::find(std::int64_t token) const {
  Place place;
  if (blocks_.empty()) return place;
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), token,
                                      [](std::int64_t value, const Block& b) { return value < b.first; });
  place.block = after == blocks_.begin() ? 0 : static_cast<std::uint32_t>(after - blocks_.begin() - 1);
  const Block& block = blocks_[place.block];
  const Entry* entries = entries_.data() + std::size_t{block.id} * block_entries;
  const Entry* found = std::lower_bound(entries, entries + block.size, token,
                                        [](const Entry& e, std::int64_t value) { return e.symbol < value; });
  place.index = static_cast<std::uint32_t>(found - entries);
  if (place.index < block.size && found->symbol == token) {
    place.found = true;
    place.code = found->code;
  }
  return place;
}

void SymbolDictionary::find_each(const SymbolDictionary* const* dictionaries, const std::int64_t* tokens,
                                 Place* places, std::uint32_t count) {
  constexpr std::uint32_t kGroup = 32;
  for (std::uint32_t from = 0; from < count; from += kGroup) {
    const std::uint32_t n = std::min(kGroup, count - from);
    find_group(dictionaries + from, tokens + from, places + from, n);
  }
}

void SymbolDictionary::find_group(const SymbolDictionary* const* dictionaries, const std::int64_t* tokens,
                                  Place* places, std::uint32_t count) {
  std::array<LockstepSearch, 32> searches;
  // The block holding a token is the one before the first block that starts above it.
  for (std::uint32_t i = 0; i < count; ++i) {
    const RowVector<Block>& blocks = dictionaries[i]->blocks_;
    places[i] = Place{};
    searches[i] = {reinterpret_cast<const std::uint8_t*>(blocks.data()), sizeof(Block), 0, blocks.size()};
  }
  search_in_lockstep(searches.data(), count, [&](std::uint32_t i, const std::uint8_t* item) {
    return !(tokens[i] < reinterpret_cast<const Block*>(item)->first);
  });
  for (std::uint32_t i = 0; i < count; ++i) {
    const SymbolDictionary& dictionary = *dictionaries[i];
    if (dictionary.blocks_.empty()) {
      searches[i] = {};
      continue;
    }
    const std::size_t after = searches[i].lo;
    places[i].block = after == 0 ? 0 : static_cast<std::uint32_t>(after - 1);
    const Block& block = dictionary.blocks_[places[i].block];
    const Entry* entries = dictionary.entries_.data() + std::size_t{block.id} * block_entries;
    searches[i] = {reinterpret_cast<const std::uint8_t*>(entries), sizeof(Entry), 0, block.size};
    // A block spans a few lines: all of them requested at once cost fewer waits than
    // the probes' lines one round after another.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entries);
    const std::size_t size = std::size_t{block.size} * sizeof(Entry);
    for (std::size_t at = 0; at < size; at += 64) prefetch_line(bytes + at);
    if (size != 0) prefetch_line(bytes + size - 1);
  }
  // Then the first entry of that block not below the token.
  search_in_lockstep(searches.data(), count, [&](std::uint32_t i, const std::uint8_t* item) {
    return reinterpret_cast<const Entry*>(item)->symbol < tokens[i];
  });
  for (std::uint32_t i = 0; i < count; ++i) {
    const SymbolDictionary& dictionary = *dictionaries[i];
    if (dictionary.blocks_.empty()) continue;
    Place& place = places[i];
    const Block& block = dictionary.blocks_[place.block];
    const Entry* entries = dictionary.entries_.data() + std::size_t{block.id} * block_entries;
    place.index = static_cast<std::uint32_t>(searches[i].lo);
    if (place.index < block.size && entries[place.index].symbol == tokens[i]) {
      place.found = true;
      place.code = entries[place.index].code;
    }
  }
}

std::uint64_t SymbolDictionary::count_below(const Place& place) const {
  if (blocks_.empty()) return 0;
  const Block& block = blocks_[place.block];
  const Entry* entries = entries_.data() + std::size_t{block.id} * block_entries;
  std::uint64_t inside = 0;
  if (2 * place.index <= block.size) {
    for (std::uint32_t i = 0; i < place.index; ++i) inside += entries[i].count;
  } else {  // from the block's total, summing the shorter side
    std::uint64_t from = 0;
    for (std::uint32_t i = place.index; i < block.size; ++i) from += entries[i].count;
    inside = block.total - from;
  }
  return prefix_total(place.block) + inside;
}

void SymbolDictionary::prepare_insert(const Place& place, Growth& growth) const {
  const bool needs_block = blocks_.empty() || blocks_[place.block].size == block_entries;
  if (!needs_block) return;
  const std::size_t blocks = blocks_.size() + 1;
  growth.grow_entries = grow_copy(entries_, blocks * block_entries, growth.entries);
  growth.grow_blocks = grow_copy(blocks_, blocks, growth.blocks);
  growth.grow_sums = grow_copy(sums_, blocks, growth.sums);
}

void SymbolDictionary::commit_growth(Growth& growth) noexcept {
  if (growth.grow_entries) entries_.swap(growth.entries);
  if (growth.grow_blocks) blocks_.swap(growth.blocks);
  if (growth.grow_sums) sums_.swap(growth.sums);
}

SymbolDictionary::Place SymbolDictionary::insert(const Place& place, std::int64_t token,
                                                 std::uint32_t code) noexcept {
  ++symbols_;
  if (blocks_.empty()) {
    new_block(0);
    return insert_into_block(0, 0, token, code);
  }
  if (blocks_[place.block].size < block_entries) {
    return insert_into_block(place.block, place.index, token, code);
  }
  return insert_into_full(place, token, code);
}

std::uint32_t SymbolDictionary::count_at(const Place& place) const {
  if (!place.found) return 0;
  return entries_[std::size_t{blocks_[place.block].id} * block_entries + place.index].count;
}

void SymbolDictionary::increment(const Place& place) noexcept {
  Block& block = blocks_[place.block];
  entries_[std::size_t{block.id} * block_entries + place.index].count += 1;
  block.total += 1;
  add_total(place.block, 1);
}

void SymbolDictionary::clear() noexcept {
  RowVector<Entry>().swap(entries_);
  RowVector<Block>().swap(blocks_);
  RowVector<std::uint32_t>().swap(sums_);
  symbols_ = 0;
}

std::uint64_t SymbolDictionary::storage_bytes() const {
  return checked_add(checked_add(reserved_bytes(entries_), reserved_bytes(blocks_)),
                     reserved_bytes(sums_));
}

std::vector<SymbolDictionary::Entry> SymbolDictionary::entries_in_order() const {
  std::vector<Entry> out;
  for (const Block& block : blocks_) {
    const Entry* entries = entries_.data() + std::size_t{block.id} * block_entries;
    out.insert(out.end(), entries, entries + block.size);
  }
  return out;
}

// A full block: a symbol past either end gets a block of its own (so streams whose
// new symbols keep arriving at one end fill their blocks), else the block splits.
SymbolDictionary::Place SymbolDictionary::insert_into_full(const Place& place, std::int64_t token,
                                                           std::uint32_t code) noexcept {
  const std::uint32_t at = place.block;
  if (place.index == block_entries) {
    new_block(at + 1);
    if (at + 2 == blocks_.size()) {
      append_sum();
    } else {
      rebuild_sums();
    }
    return insert_into_block(at + 1, 0, token, code);
  }
  if (place.index == 0) {
    new_block(at);
    rebuild_sums();
    return insert_into_block(at, 0, token, code);
  }
  new_block(at + 1);
  Block& left = blocks_[at];
  Block& right = blocks_[at + 1];
  constexpr std::uint32_t kept = block_entries / 2;
  Entry* from = entries_.data() + std::size_t{left.id} * block_entries;
  Entry* to = entries_.data() + std::size_t{right.id} * block_entries;
  std::uint32_t moved_total = 0;
  for (std::uint32_t i = kept; i < block_entries; ++i) {
    to[i - kept] = from[i];
    moved_total += from[i].count;
  }
  right.size = block_entries - kept;
  right.first = to[0].symbol;
  right.total = moved_total;
  left.size = kept;
  left.total -= moved_total;
  rebuild_sums();
  if (place.index <= kept) return insert_into_block(at, place.index, token, code);
  return insert_into_block(at + 1, place.index - kept, token, code);
}

SymbolDictionary::Place SymbolDictionary::insert_into_block(std::uint32_t at, std::uint32_t index,
                                                            std::int64_t token,
                                                            std::uint32_t code) noexcept {
  Block& block = blocks_[at];
  Entry* entries = entries_.data() + std::size_t{block.id} * block_entries;
  std::memmove(entries + index + 1, entries + index, (block.size - index) * sizeof(Entry));
  entries[index] = Entry{token, code, 0};
  block.size += 1;
  if (index == 0) block.first = token;
  return Place{at, index, true, code};
}

// An empty block at value-order position `at`; the room was made by prepare_insert.
std::uint32_t SymbolDictionary::new_block(std::uint32_t at) noexcept {
  const auto id = static_cast<std::uint32_t>(blocks_.size());
  entries_.resize(std::size_t{id + 1} * block_entries);
  blocks_.insert(blocks_.begin() + at, Block{0, id, 0, 0});
  sums_.push_back(0);
  return id;
}

void SymbolDictionary::prefetch_counts(const Place& place) const {
  const auto blocks = static_cast<std::uint32_t>(sums_.size());
  if (place.block >= blocks) return;
  for (std::uint32_t i = place.block; i != 0; i &= i - 1) prefetch_line(sums_.data() + i - 1);
  for (std::uint32_t i = place.block + 1; i <= blocks; i += lowest_bit(i)) prefetch_line<true>(sums_.data() + i - 1);
}

std::uint64_t SymbolDictionary::prefix_total(std::uint32_t blocks) const noexcept {
  std::uint64_t total = 0;
  for (std::uint32_t i = blocks; i != 0; i &= i - 1) total += sums_[i - 1];
  return total;
}

void SymbolDictionary::add_total(std::uint32_t block, std::uint32_t amount) noexcept {
  const auto blocks = static_cast<std::uint32_t>(sums_.size());
  for (std::uint32_t i = block + 1; i <= blocks; i += lowest_bit(i)) sums_[i - 1] += amount;
}

void SymbolDictionary::rebuild_sums() noexcept {
  const auto blocks = static_cast<std::uint32_t>(blocks_.size());
  for (std::uint32_t i = 0; i < blocks; ++i) sums_[i] = blocks_[i].total;
  for (std::uint32_t i = 1; i <= blocks; ++i) {
    const std::uint32_t parent = i + lowest_bit(i);
    if (parent <= blocks) sums_[parent - 1] += sums_[i - 1];
  }
}

// The tree entry of a new, empty last block covers the blocks just before it.
void SymbolDictionary::append_sum() noexcept {
  const auto blocks = static_cast<std::uint32_t>(blocks_.size());
  sums_[blocks - 1] =
      static_cast<std::uint32_t>(prefix_total(blocks - 1) - prefix_total(blocks - lowest_bit(blocks)));
}

}  // namespace lumo::rlbwt
