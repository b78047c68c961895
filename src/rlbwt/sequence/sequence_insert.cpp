#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "rlbwt/prefetch.hpp"
#include "rlbwt/sequence/unified_sequence.hpp"

namespace lumo {
namespace rlbwt {

namespace {

std::uint32_t width_for_code(std::uint32_t code) {
  if (code > 65535) return 4;
  if (code > 255) return 2;
  if (code > 15) return 1;
  return 0;
}

// Grows a record array by about 12.5 % at a time until it holds `need`.
template <class V>
void reserve_by_rule(V& records, std::size_t need) {
  const std::size_t current = records.capacity();
  if (current >= need) return;
  std::size_t x = std::max<std::size_t>(current, 2);
  while (x < need) {
    const std::size_t add = std::max<std::size_t>(1, x / 8);
    if (x + add < x) {
      x = need;
      break;
    }
    x += add;
  }
  records.reserve(x);
}

void fold_min(Leaf& leaf, std::uint32_t value) {
  if (value < leaf.min_lcs) {
    leaf.min_lcs = value;
    leaf.min_lcs_count = 1;
  } else if (value == leaf.min_lcs) {
    ++leaf.min_lcs_count;
  }
}

// Some byte of [p, p + count) is 16 or more; eight bytes per test.
bool any_byte_from_16(const std::uint8_t* p, std::uint32_t count) {
  constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ull;
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof(word));
    if (word & kHighNibbles) return true;
  }
  for (; i < count; ++i) {
    if (p[i] >= 16) return true;
  }
  return false;
}

// Mode-1 payload holds a value >= 16 other than at `skip` (pass size to skip none).
bool holds_wide_byte(const LcsCodec& codec, std::uint32_t count, std::uint32_t skip) {
  const std::uint8_t* p = codec.payload.data();
  if (skip >= count) return any_byte_from_16(p, count);
  return any_byte_from_16(p, skip) || any_byte_from_16(p + skip + 1, count - skip - 1);
}

}  // namespace

bool UnifiedSequence::has_pending_insertion() const {
  return pending_leaf || pending_split_leaf || !pending_nodes.empty() || pending_lcs_ready ||
         pending_next_lcs_ready || pending_in_place || pending_next_elsewhere || !pending_endpoint_pa.empty();
}

void UnifiedSequence::discard_pending() {
  pending_leaf.reset();
  pending_split_leaf.reset();
  pending_nodes.clear();
  pending_lcs_ready = false;
  pending_next_lcs_ready = false;
  pending_in_place = false;
  pending_next_elsewhere = false;
  pending_next_leaf = kNone;
  pending_next_offset = 0;
  RowVector<std::uint8_t>().swap(pending_endpoint_pa);
}

void UnifiedSequence::promote_pa_for_endpoint(std::uint32_t endpoint_pa) {
  const std::uint32_t bits = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::bit_width(endpoint_pa)));
  if (bits <= pa_bits) return;
  if (bits > max_pa_bits) throw std::runtime_error("PA endpoint exceeds configured capacity");
  if (has_pending_insertion()) throw std::runtime_error("PA promotion requires no pending insertion");
  pa_bits = bits;
}

void UnifiedSequence::prepare_endpoint_widening(std::uint32_t insertion_leaf, bool grown) {
  const Leaf& leaf = leaves[endpoint_leaf];
  const auto stored = static_cast<std::uint32_t>(size - 1);
  if (std::bit_width(stored) <= leaf.pa_bits || (grown && insertion_leaf == endpoint_leaf)) return;
  pending_endpoint_pa.assign(pa_bytes(leaf.capacity, pa_bits), 0);
  copy_pa_fields(leaf, pending_endpoint_pa.data(), pa_bits);
}

void UnifiedSequence::reserve_leaf_codes(Leaf& leaf, std::uint64_t distinct) const {
  if (leaf.wide_histogram) {
    histogram_reserve(leaf.histogram, distinct, code_width);
    return;
  }
  // Room for every overflow entry a leaf can need (a code counted more than 256
  // times), so that counting one more in the commit, or a split's rebuild, never allocates.
  const std::uint64_t overflow_room = 4 * (leaf_capacity / 257);
  if (leaf.symbol_counts.capacity() >= distinct + overflow_room) return;
  const std::uint64_t present = distinct - 1;
  leaf.symbol_counts.reserve((present < 240 ? (present / 16) * 16 + 16 : 256) + overflow_room);
}

// Room for one more distinct code in every node above `leaf`. A node can gain at
// most one code per step, so a node histogram grows with its own entries, by an
// eighth at a time, never towards the alphabet of the whole row.
void UnifiedSequence::reserve_path_histograms(std::uint32_t leaf) {
  for (std::uint32_t node = leaves[leaf].parent; node != kNone && keeps_histogram(node); node = nodes[node].parent) {
    reserve_one_more_entry(nodes[node].histogram);
  }
}

void UnifiedSequence::reserve_one_more_entry(Histogram& histogram) const {
  const std::uint64_t entries = histogram_entries(histogram, code_width);
  if (histogram_capacity_entries(histogram, code_width) > entries) return;
  histogram_reserve(histogram, entries + 1 + entries / 8, code_width);
}

// Distinct codes among offsets [from, to) of `leaf`, together with `extra`.
std::uint32_t UnifiedSequence::distinct_codes(const Leaf& leaf, std::uint32_t from, std::uint32_t to,
                                              std::uint32_t extra) const {
  std::uint32_t codes[kMaxLeafCapacity + 1];
  std::uint32_t count = 0;
  for (std::uint32_t i = from; i < to; ++i) codes[count++] = code_at(leaf, i);
  codes[count++] = extra;
  std::sort(codes, codes + count);
  return static_cast<std::uint32_t>(std::unique(codes, codes + count) - codes);
}

namespace {

// Requests every line of [from, to) of one array for writing.
void prefetch_range(const void* array, std::uint64_t from, std::uint64_t to) {
  const auto* bytes = static_cast<const char*>(array);
  for (std::uint64_t at = from & ~std::uint64_t{63}; at < to; at += 64) prefetch_line<true>(bytes + at);
}

// The lines of codes [from, to) of a leaf whose codes are `width` wide (0 = nibbles).
void prefetch_codes(const Leaf& leaf, std::uint32_t width, std::uint64_t from, std::uint64_t to) {
  switch (width) {
    case 4: prefetch_range(leaf.codes32.data(), 4 * from, 4 * to); break;
    case 2: prefetch_range(leaf.codes16.data(), 2 * from, 2 * to); break;
    case 1: prefetch_range(leaf.codes8.data(), from, to); break;
    default: prefetch_range(leaf.codes4.data(), from / 2, (to + 1) / 2);
  }
}

}  // namespace

// The insertion shifts the codes and PA fields from `offset` to the leaf's end and
// rewrites or shifts its LCS payload. The hardware prefetcher would find those runs
// of lines one at a time as the shifts reach them; requested here, while the step
// still computes the common suffixes and prepares, their misses overlap.
void UnifiedSequence::prefetch_insertion_lines(const Leaf& leaf, std::uint32_t offset) const {
  const std::uint64_t end = leaf.size;
  prefetch_codes(leaf, code_width, offset, end);
  prefetch_range(leaf.pa.data(), std::uint64_t{offset} * leaf.pa_bits / 8, (end * leaf.pa_bits + 7) / 8);
  prefetch_range(leaf.lcs.payload.data(), 0, leaf.lcs.payload.size());
}

void UnifiedSequence::prefetch_leaf_record(const Leaf& leaf) {
  // Its size, the array pointers and the LCS codec: the first four lines.
  const auto* bytes = reinterpret_cast<const char*>(&leaf);
  for (std::size_t line = 0; line < 4; ++line) prefetch_line(bytes + 64 * line);
}

void UnifiedSequence::prefetch_node_record(const Node& node) {
  const auto* bytes = reinterpret_cast<const char*>(&node);
  for (std::size_t line = 0; line < kNodeRecordBytes / 64; ++line) prefetch_line(bytes + 64 * line);
}

void UnifiedSequence::prefetch_endpoint_leaf() const {
  if (endpoint_leaf < leaves.size()) prefetch_leaf_record(leaves[endpoint_leaf]);
}

// Rank counts the step's code over the shorter side of the endpoint in its leaf, and
// the neighbours' common suffixes read the codes and LCS values near it: requested
// before the step looks its token up, they arrive while rank descends.
void UnifiedSequence::prefetch_endpoint_lines() const {
  if (endpoint_leaf >= leaves.size()) return;
  const Leaf& leaf = leaves[endpoint_leaf];
  const std::uint64_t at = endpoint_offset;
  const std::uint64_t n = leaf.size;
  const bool from_end = 2 * at > n;
  const std::uint64_t from = from_end ? at : 0;
  const std::uint64_t to = from_end ? n : at + 1;
  prefetch_codes(leaf, code_width, from, to);
  const std::uint64_t bytes = leaf.lcs.payload.size();
  if (bytes == 0 || n == 0) return;
  const std::uint64_t middle = bytes * at / n;
  prefetch_range(leaf.lcs.payload.data(), middle > 128 ? middle - 128 : 0, std::min(bytes, middle + 128));
}

UnifiedSequence::NeighbourPa UnifiedSequence::neighbour_pa(std::uint64_t k) const {
  NeighbourPa found;
  if (k > size) return found;
  const Location at = insertion_location(k);  // below size, the location of k itself
  prefetch_insertion_lines(leaves[at.leaf], at.offset);
  if (k < size) found.at = pa_value(at.leaf, at.offset);
  if (k > 0) found.before = at.offset > 0 ? pa_value(at.leaf, at.offset - 1) : pa_at(k - 1);
  return found;
}

void UnifiedSequence::locate_insertions(const UnifiedSequence* const* rows, const std::uint64_t* positions,
                                        std::uint32_t count) {
  struct Descent {
    const UnifiedSequence* row;
    std::uint64_t position;
    std::uint64_t p;
    std::uint32_t id;
    bool done;
  };
  std::array<Descent, kRankRows> descents;
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < count && i < kRankRows; ++i) {
    const UnifiedSequence& row = *rows[i];
    const std::uint64_t position = positions[i];
    if (position > row.size || position == row.located_position) continue;
    descents[used++] = {&row, position, row.located_through(position), row.root, row.root_is_leaf};
  }
  for (bool active = true; active;) {
    active = false;
    for (std::uint32_t i = 0; i < used; ++i) {
      // A level reads the node's children, sizes and child count: all its lines.
      if (!descents[i].done) prefetch_node_record(descents[i].row->nodes[descents[i].id]);
    }
    for (std::uint32_t i = 0; i < used; ++i) {
      Descent& d = descents[i];
      if (d.done) continue;
      d.done = d.row->descend(d.id, d.p);
      active = active || !d.done;
    }
  }
  // The leaves' records first, for all rows: the requests below read them.
  for (std::uint32_t i = 0; i < used; ++i) prefetch_leaf_record(descents[i].row->leaves[descents[i].id]);
  for (std::uint32_t i = 0; i < used; ++i) {
    const Descent& d = descents[i];
    d.row->keep_location(d.position, d.id, d.p);
    d.row->prefetch_insertion_lines(d.row->leaves[d.id], d.row->located.offset);
  }
}

UnifiedSequence::Location UnifiedSequence::insertion_location(std::uint64_t position) const {
  if (position == located_position) return located;
  const Location at = locate(located_through(position));
  keep_location(position, at.leaf, at.offset);
  return located;
}

void UnifiedSequence::keep_location(std::uint64_t position, std::uint32_t leaf, std::uint64_t p) const {
  located = {leaf, position == size ? leaves[leaf].size : static_cast<std::uint32_t>(p)};
  located_position = position;
}

bool UnifiedSequence::lcs_fits_in_place(std::uint32_t leaf_id, bool inserting, std::uint32_t lcs_prev,
                                        bool changes_next, std::uint32_t next_offset,
                                        std::uint32_t lcs_next) const {
  const Leaf& leaf = leaves[leaf_id];
  switch (leaf.lcs.mode) {
    case 0:
      return (!inserting || lcs_prev < 16) && (!changes_next || lcs_next < 16);
    case 1: {
      if (inserting && lcs_prev >= 256) return false;
      if (changes_next && lcs_next >= 256) return false;
      if ((inserting && lcs_prev >= 16) || (changes_next && lcs_next >= 16)) return true;
      return holds_wide_byte(leaf.lcs, leaf.size, changes_next ? next_offset : leaf.size);
    }
    default:
      return false;
  }
}

void UnifiedSequence::prepare_insert(std::uint64_t k, std::uint32_t c, std::uint32_t lcs_prev, bool has_next,
                                     std::uint32_t lcs_next) {
  discard_pending();
  if (size < k || size >= capacity) throw std::runtime_error("unified insertion position is out of range");

  const Location at = insertion_location(k);
  const bool split = leaves[at.leaf].size == leaf_capacity;
  std::uint32_t nodes_needed = 0;
  if (split) {
    if (root_is_leaf || leaves[at.leaf].parent == kNone) {
      nodes_needed = 1;
    } else {
      std::uint32_t node = leaves[at.leaf].parent;
      while (node != kNone && nodes[node].child_count == kNodeFanout) {
        ++nodes_needed;
        node = nodes[node].parent;
      }
      if (node == kNone) ++nodes_needed;
    }
  }

  if (split) reserve_by_rule(leaves, leaves.size() + 1);
  reserve_by_rule(nodes, nodes.size() + nodes_needed);
  if (pending_nodes.capacity() < nodes_needed) pending_nodes.reserve(nodes_needed);

  // The commit counts the step's code in the endpoint's leaf and up its path. The
  // insertion's leaf only gains the new endpoint, which no histogram counts, and a
  // split's leaves and nodes get room of their own below.
  reserve_leaf_codes(leaves[endpoint_leaf], leaf_distinct_codes(leaves[endpoint_leaf], code_width) + 1);
  reserve_path_histograms(endpoint_leaf);
  // Below `size` the position after the insertion is the insertion location itself.
  Location next{kNone, 0};
  if (k < size) next = at;

  const std::uint32_t width = std::max(width_for_code(c), code_width);
  // Splits of two levels or more make one parent of parents of leaves (a split at that
  // level, or a new root above parents of leaves), which takes its rows in the commit.
  if (nodes_needed >= 2) reserve_by_rule(more_code_counts, more_code_counts.size() + more_code_rows_for(width));
  Leaf& target = leaves[at.leaf];
  const bool grows = !split && target.size == target.capacity;
  if (split) {
    pending_leaf = std::make_unique<Leaf>(make_leaf(width, split_capacity));
    pending_split_leaf = std::make_unique<Leaf>(make_leaf(width, split_capacity));
    if (code_width >= 2) {
      // Sorted-entry histograms get room for what each half can hold: its share of
      // the leaf's codes and the old endpoint's new one, not the whole leaf's codes.
      histogram_reserve(pending_leaf->histogram, distinct_codes(target, 0, split_left, c), code_width);
      histogram_reserve(pending_split_leaf->histogram,
                        distinct_codes(target, split_left - 1, target.size, c), code_width);
    } else {
      reserve_leaf_codes(*pending_split_leaf, leaf_distinct_codes(target, code_width) + 1);
    }
    // The splits take pending nodes from the back, lowest level first. Each takes
    // the last 9 of the 17 children of the full node it splits off; those lie among
    // the node's children from the 8th on (a child inserted below holds a part of
    // the child it split from), plus perhaps the new code. A new root keeps no
    // histogram, but the root it splits becomes a child that needs one.
    std::uint32_t above = target.parent;
    for (std::uint32_t i = 0; i < nodes_needed; ++i) pending_nodes.push_back(std::make_unique<Node>());
    for (std::uint32_t i = nodes_needed; i-- > 0 && above != kNone; above = nodes[above].parent) {
      histogram_reserve(pending_nodes[i]->histogram, children_distinct_codes(nodes[above], kNodeFanout / 2 - 1, c),
                        code_width);
      if (!keeps_histogram(above)) {
        histogram_reserve(nodes[above].histogram, children_distinct_codes(nodes[above], 0, c), code_width);
      }
    }
  } else if (grows) {
    pending_leaf = std::make_unique<Leaf>(make_leaf(width, std::min(target.size + leaf_growth, leaf_capacity)));
    copy_payload(target, *pending_leaf);
  }
  prepare_endpoint_widening(at.leaf, grows);

  if (!has_next) next = {kNone, 0};
  const bool next_in_target = has_next && next.leaf == at.leaf;
  const bool next_elsewhere = has_next && !next_in_target;

  const bool target_in_place = !split && target.size < target.capacity &&
                               lcs_fits_in_place(at.leaf, true, lcs_prev, next_in_target, next.offset, lcs_next);
  const bool next_in_place =
      !next_elsewhere || lcs_fits_in_place(next.leaf, false, 0, true, next.offset, lcs_next);
  if (target_in_place && next_in_place) {
    pending_in_place = true;
    pending_next_elsewhere = next_elsewhere;
    pending_next_leaf = next_elsewhere ? next.leaf : kNone;
    pending_next_offset = has_next ? next.offset : 0;
    return;
  }

  // Most re-encodings on long byte histories are of leaves stored as 16-bit values
  // that stay so: those are copied with the edit, not decoded and encoded again.
  const std::uint32_t codec_capacity = pending_leaf ? pending_leaf->capacity : target.capacity;
  if (split || !encode_plain16_edit(target.lcs, target.size, at.offset, lcs_prev,
                                    next_in_target ? at.offset + 1 : kNone, lcs_next, pending_lcs)) {
    std::uint32_t values[kMaxLeafCapacity + 1];
    std::uint32_t current[kMaxLeafCapacity];
    decode_lcs(target, current);
    const std::uint32_t n = target.size;
    std::copy_n(current, at.offset, values);
    values[at.offset] = lcs_prev;
    std::copy(current + at.offset, current + n, values + at.offset + 1);
    if (next_in_target) values[at.offset + 1] = lcs_next;
    if (split) {
      encode_lcs_into(values, split_left, pending_lcs, split_capacity);
      encode_lcs_into(values + split_left, split_right, pending_split_leaf->lcs, pending_split_leaf->capacity);
    } else {
      encode_lcs_into(values, n + 1, pending_lcs, codec_capacity);
    }
  }
  pending_lcs_ready = true;

  if (next_elsewhere) {
    const Leaf& following = leaves[next.leaf];
    if (!encode_plain16_edit(following.lcs, following.size, kNone, 0, next.offset, lcs_next, pending_next_lcs)) {
      std::uint32_t current[kMaxLeafCapacity];
      decode_lcs(following, current);
      current[next.offset] = lcs_next;
      encode_lcs_into(current, following.size, pending_next_lcs, following.capacity);
    }
    pending_next_lcs_ready = true;
    pending_next_leaf = next.leaf;
  }
}

void UnifiedSequence::store_old_endpoint(std::uint32_t symbol) {
  Leaf& leaf = leaves[endpoint_leaf];
  write_pa_field(leaf.pa.data(), endpoint_offset, leaf.pa_bits, static_cast<std::uint32_t>(size - 1));
  set_code(leaf, endpoint_offset, symbol);
}

void UnifiedSequence::replace_and_insert(std::uint32_t symbol, std::uint64_t k, std::uint32_t endpoint_pa,
                                         std::uint32_t lcs_prev, bool has_next, std::uint32_t lcs_next) noexcept {
  const Location at = insertion_location(k);
  located_position = kNotLocated;
  if (!pending_endpoint_pa.empty()) {
    Leaf& old_endpoint = leaves[endpoint_leaf];
    old_endpoint.pa.swap(pending_endpoint_pa);
    old_endpoint.pa_bits = static_cast<std::uint8_t>(pa_bits);
    RowVector<std::uint8_t>().swap(pending_endpoint_pa);
  }
  if (leaves[at.leaf].size == leaf_capacity) {
    replace_with_split(symbol, at, k, has_next);
  } else {
    replace_without_split(symbol, at, endpoint_pa, lcs_prev, has_next, lcs_next);
  }
  endpoint_at = static_cast<std::uint32_t>(k);
}

void UnifiedSequence::replace_without_split(std::uint32_t symbol, Location at, std::uint32_t endpoint_pa,
                                            std::uint32_t lcs_prev, bool has_next, std::uint32_t lcs_next) noexcept {
  const std::uint32_t t = at.leaf;
  const std::uint32_t o = at.offset;
  Leaf& target = leaves[t];
  const std::uint32_t n = target.size;

  if (pending_leaf) {
    target.codes4.swap(pending_leaf->codes4);
    target.codes8.swap(pending_leaf->codes8);
    target.codes16.swap(pending_leaf->codes16);
    target.codes32.swap(pending_leaf->codes32);
    target.pa.swap(pending_leaf->pa);
    target.pa_bits = pending_leaf->pa_bits;
    target.capacity = pending_leaf->capacity;
    pending_leaf.reset();
  }

  const bool in_place = pending_in_place;
  // The following position lies in T unless another leaf's value changes with it.
  const bool next_in_target = has_next && !pending_next_elsewhere && !pending_next_lcs_ready;
  const std::uint32_t next_leaf = pending_next_elsewhere ? pending_next_leaf : t;
  const std::uint32_t next_offset = pending_next_elsewhere ? pending_next_offset : o;
  std::uint32_t old_next = 0;
  if (has_next && (in_place || next_in_target)) old_next = decode_lcs_value(leaves[next_leaf], next_offset);
  if (in_place) {
    shift_lcs_in_place(target, o, n - o);
    write_lcs_in_place(target, o, lcs_prev);
    if (has_next && !pending_next_elsewhere) write_lcs_in_place(target, o + 1, lcs_next);
    if (pending_next_elsewhere) write_lcs_in_place(leaves[pending_next_leaf], pending_next_offset, lcs_next);
  } else {
    std::swap(target.lcs, pending_lcs);
    pending_lcs_ready = false;
  }
  const std::uint32_t installed_next = pending_next_lcs_ready ? pending_next_leaf : kNone;
  if (pending_next_lcs_ready) {
    std::swap(leaves[pending_next_leaf].lcs, pending_next_lcs);
    pending_next_lcs_ready = false;
  }

  store_old_endpoint(symbol);
  increment_endpoint_leaf_histogram(endpoint_leaf, symbol);
  increment_histogram_up(leaves[endpoint_leaf].parent, symbol);
  increment_code_counts_up(endpoint_leaf, symbol);

  move_right(target, o, n - o);
  set_code(target, o, 0);
  write_pa_field(target.pa.data(), o, target.pa_bits, 0);
  ++target.size;
  merge_top_two(endpoint_pa, target.max_pa, target.second_pa);

  std::uint32_t slot = target.slot;
  for (std::uint32_t node = target.parent; node != kNone; node = nodes[node].parent) {
    ++nodes[node].sizes[slot];
    ++nodes[node].size;
    slot = nodes[node].slot;
  }
  endpoint_leaf = t;
  endpoint_offset = o;
  ++size;

  const std::uint32_t target_min_before = target.min_lcs;
  std::uint32_t other = kNone;  // the second leaf whose LCS changed, if any
  std::uint32_t other_min_before = 0;
  auto fold_into_target = [&] {
    if (next_in_target) {
      if (old_next == target.min_lcs) --target.min_lcs_count;
      fold_min(target, lcs_next);
    }
    fold_min(target, lcs_prev);
  };
  if (in_place) {
    fold_into_target();
    if (pending_next_elsewhere) {
      other = pending_next_leaf;
      Leaf& changed = leaves[other];
      other_min_before = changed.min_lcs;
      if (old_next == changed.min_lcs) {
        if (changed.min_lcs_count >= 2) {
          --changed.min_lcs_count;
          fold_min(changed, lcs_next);
        } else if (old_next < lcs_next) {
          recompute_leaf_lcs(changed);
        } else {
          changed.min_lcs = lcs_next;
          changed.min_lcs_count = 1;
        }
      }
    }
  } else {
    // Position k + 1 now lies in T (offset o + 1 < n + 1) unless the block of
    // a following leaf was re-encoded too.
    if (installed_next != kNone && installed_next != t) {
      other = installed_next;
      other_min_before = leaves[other].min_lcs;
      recompute_leaf_lcs(leaves[other]);
    }
    // T's minimum follows from the change itself; its re-encoded block is
    // decoded again only when the one value that held the minimum went up.
    fold_into_target();
    if (target.min_lcs_count == 0) recompute_leaf_lcs(target);
  }
  merge_pa_up(target.parent, endpoint_pa);
  update_min_lcs_up(t, target_min_before);
  if (other != kNone) update_min_lcs_up(other, other_min_before);
  pending_in_place = false;
  pending_next_elsewhere = false;
  pending_next_leaf = kNone;
  pending_next_offset = 0;
}

void UnifiedSequence::replace_with_split(std::uint32_t symbol, Location at, std::uint64_t k,
                                         bool has_next) noexcept {
  const std::uint32_t t = at.leaf;
  const std::uint32_t o = at.offset;
  // Count the old endpoint's new symbol along its path now; the rebuilt
  // leaves and split nodes recount it, and every other summary on the way up
  // then only needs sizes and extrema, never a histogram rebuild.
  const std::uint32_t old_endpoint = endpoint_leaf;
  store_old_endpoint(symbol);
  increment_endpoint_leaf_histogram(old_endpoint, symbol);
  increment_histogram_up(leaves[old_endpoint].parent, symbol);
  increment_code_counts_up(old_endpoint, symbol);

  std::uint32_t codes[kMaxLeafCapacity + 1];
  std::uint32_t pas[kMaxLeafCapacity + 1];
  {
    const Leaf& target = leaves[t];
    for (std::uint32_t i = 0, j = 0; i <= target.size; ++i) {
      if (i == o) {
        codes[i] = 0;
        pas[i] = 0;
        continue;
      }
      codes[i] = code_at(target, j);
      pas[i] = pa_value(t, j);
      ++j;
    }
  }

  const auto r = static_cast<std::uint32_t>(leaves.size());
  leaves.push_back(std::move(*pending_split_leaf));
  pending_split_leaf.reset();
  Leaf& target = leaves[t];
  Leaf& right = leaves[r];
  right.parent = target.parent;
  right.prev = t;
  right.next = target.next;
  if (target.next != kNone) {
    leaves[target.next].prev = r;
  } else {
    last_leaf = r;
  }
  target.next = r;

  target.codes4.swap(pending_leaf->codes4);
  target.codes8.swap(pending_leaf->codes8);
  target.codes16.swap(pending_leaf->codes16);
  target.codes32.swap(pending_leaf->codes32);
  target.pa.swap(pending_leaf->pa);
  target.pa_bits = pending_leaf->pa_bits;
  // A sorted-entry histogram prepared for the left half replaces the full leaf's.
  if (target.wide_histogram && pending_leaf->histogram.capacity() != 0) target.histogram.swap(pending_leaf->histogram);
  target.capacity = split_capacity;
  pending_leaf.reset();
  std::swap(target.lcs, pending_lcs);
  pending_lcs_ready = false;

  write_leaf(target, codes, pas, split_left);
  write_leaf(right, codes + split_left, pas + split_left, split_right);
  if (o < split_left) {
    endpoint_leaf = t;
    endpoint_offset = o;
  } else {
    endpoint_leaf = r;
    endpoint_offset = o - split_left;
  }
  ++size;
  refresh(target);
  refresh(right);

  if (root_is_leaf) {
    grow_root(t, r, true);
  } else {
    insert_child_after(leaves[t].parent, leaves[t].slot, r);
  }

  if (has_next && pending_next_lcs_ready) {
    // The following position lies outside the split pair: install its
    // re-encoded LCS block and rebuild that leaf's path.
    std::swap(leaves[pending_next_leaf].lcs, pending_next_lcs);
    pending_next_lcs_ready = false;
    const std::uint32_t following = locate(k + 1).leaf;
    refresh(leaves[following]);
    for (std::uint32_t node = leaves[following].parent; node != kNone; node = nodes[node].parent) refresh_node(node);
  }
  pending_in_place = false;
  pending_next_elsewhere = false;
  pending_next_leaf = kNone;
  pending_next_offset = 0;
}

}  // namespace rlbwt
}  // namespace lumo
