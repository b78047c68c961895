/*
 * Answers read-only questions about the rows held in the leaves of a tree: where the nearest LCS
 * below a bound lies, the largest PA in a row range with one value left out, and what surrounds
 * the endpoint row. LCS searches climb from a leaf through parent and slot links until a summary
 * shows a qualifying sibling, then descend; range maxima descend from the root and answer covered
 * subtrees from max_pa and second_pa. Both need sizes, links and summaries to be current. The
 * remaining functions walk the leaf chain to export rows or count runs, and add up storage.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "rlbwt/sequence/code_scan.hpp"
#include "rlbwt/sequence/unified_sequence.hpp"

namespace lumo {
namespace rlbwt {

namespace {

// Compares against the room left below the 64-bit maximum before adding, so the test itself cannot
// wrap and total keeps its old value when this throws.
void add_checked(std::uint64_t& total, std::uint64_t amount) {
  if (amount > std::numeric_limits<std::uint64_t>::max() - total) {
    throw std::overflow_error("native RLBWT storage size overflow");
  }
  total += amount;
}

}  // namespace

// children holds indexes into either leaves or nodes. leaf_children decides which for the whole
// node, so one node never mixes the two.
std::uint32_t UnifiedSequence::child_min_lcs(const Node& node, std::uint32_t i) const {
  const std::uint32_t child = node.children[i];
  return node.leaf_children ? leaves[child].min_lcs : nodes[child].min_lcs;
}

// Finds the nearest leaf on one side whose min_lcs is below bound, or kNone. The starting leaf
// itself is never tested, so callers scan it first. With sibling minima 3, 5, 7, 9, a start in
// slot 3 and bound 6, the leftward climb rejects slot 2 and picks slot 1.
std::uint32_t UnifiedSequence::leaf_toward(std::uint32_t leaf, std::uint32_t bound, bool leftward) const {
  std::uint32_t slot = leaves[leaf].slot;
  std::uint32_t id = leaves[leaf].parent;
  bool is_leaf = false;
  std::uint32_t found = kNone;
  while (id != kNone && found == kNone) {
    const Node& node = nodes[id];
    if (leftward) {
      // Testing before the decrement visits slot - 1 down to 0 without the unsigned index
      // wrapping, and slot 0 skips the loop.
      for (std::uint32_t j = slot; j-- > 0;) {
        if (child_min_lcs(node, j) < bound) {
          found = node.children[j];
          is_leaf = node.leaf_children;
          break;
        }
      }
    } else {
      for (std::uint32_t j = slot + 1; j < node.child_count; ++j) {
        if (child_min_lcs(node, j) < bound) {
          found = node.children[j];
          is_leaf = node.leaf_children;
          break;
        }
      }
    }
    // With no match at this level, the node itself becomes the child to step away from one level
    // up. After a match these two writes have no effect, because found ends the loop.
    slot = node.slot;
    id = node.parent;
  }
  while (found != kNone && !is_leaf) {
    const Node& node = nodes[found];
    std::uint32_t pick = kNone;
    for (std::uint32_t step = 0; step < node.child_count; ++step) {
      // The nearest leaf lies at the edge facing the start, so a leftward search tries the last
      // child first and a rightward one the first.
      const std::uint32_t j = leftward ? node.child_count - 1 - step : step;
      if (child_min_lcs(node, j) < bound) {
        pick = j;
        break;
      }
    }
    if (pick == kNone) return kNone;  // a node minimum always has a child reaching it
    is_leaf = node.leaf_children;
    found = node.children[pick];
  }
  return found;
}

// Row p is itself a candidate: the scan limit is exclusive, hence offset + 1. The result 0 means
// either a match at row 0 or no match at all.
std::uint64_t UnifiedSequence::nearest_previous_lcs_less(std::uint64_t p, std::uint32_t bound) const {
  const Location at = locate(p);
  return previous_lcs_less_from(at.leaf, at.offset + 1, bound);
}

// Row p is a candidate here too, and size means that no row qualifies. Positions at or past the
// end return before locate is asked for them.
std::uint64_t UnifiedSequence::nearest_next_lcs_less(std::uint64_t p, std::uint32_t bound) const {
  if (p >= size) return size;
  const Location at = locate(p);
  return next_lcs_less_from(at.leaf, at.offset, bound);
}

// limit is the exclusive end of the scan in the first leaf only; 0 leaves that leaf out and starts
// with its left neighbours.
std::uint64_t UnifiedSequence::previous_lcs_less_from(std::uint32_t leaf, std::uint32_t limit,
                                                      std::uint32_t bound) const {
  while (true) {
    const std::uint32_t found = last_lcs_below(leaves[leaf], limit, bound);
    if (found != kNone) return leaf_first_position(leaf) + found;
    leaf = leaf_toward(leaf, bound, true);
    if (leaf == kNone) return 0;
    // A leaf returned by leaf_toward has a minimum below bound, so scanning all of it finds a row
    // and the next pass returns.
    limit = leaves[leaf].size;
  }
}

std::uint64_t UnifiedSequence::next_lcs_less_from(std::uint32_t leaf, std::uint32_t start, std::uint32_t bound) const {
  while (true) {
    const std::uint32_t found = first_lcs_below(leaves[leaf], start, bound);
    // A miss shows as a result at or past the leaf size, unlike the kNone of the leftward scan.
    if (found < leaves[leaf].size) return leaf_first_position(leaf) + found;
    leaf = leaf_toward(leaf, bound, false);
    if (leaf == kNone) return size;
    start = 0;
  }
}

// lo and hi are sequence positions, half open, and base is the position of this leaf's first row.
// A leaf covered in full is answered from its two stored maxima without reading a field. No
// overlap gives 0, which leaves a caller's running maximum unchanged.
std::uint32_t UnifiedSequence::query_leaf_max(std::uint32_t id, std::uint64_t lo, std::uint64_t hi,
                                              std::uint64_t base, std::uint32_t exclude) const {
  const Leaf& leaf = leaves[id];
  const std::uint64_t n = leaf.size;
  if (hi <= base || lo >= base + n) return 0;
  if (lo <= base && base + n <= hi) return leaf.max_pa == exclude ? leaf.second_pa : leaf.max_pa;
  // Positions become leaf offsets, cut to the leaf: base 100, 50 rows, lo 120 and hi 400 give
  // first 20 and last 50.
  const std::uint64_t first = lo > base ? lo - base : 0;
  const std::uint64_t last = std::min(hi - base, n);
  // Nothing in the leaf beats its largest PA other than `exclude`, so the scan
  // stops once it meets that value.
  const std::uint32_t ceiling = leaf.max_pa == exclude ? leaf.second_pa : leaf.max_pa;
  // The fields are read in place; only the endpoint's is not consulted (pa_value's rule):
  // it holds the sequence's last PA, taken outside the scans on either side of it.
  const std::uint64_t endpoint = id == endpoint_leaf ? endpoint_offset : n;
  // A leaf without the endpoint has endpoint set to n, which is never below last, so it takes this
  // single scan.
  if (endpoint < first || endpoint >= last) return max_pa_fields(leaf, first, last, exclude, ceiling, 0);
  const auto endpoint_pa = static_cast<std::uint32_t>(size - 1);
  std::uint32_t best = max_pa_fields(leaf, first, endpoint, exclude, ceiling, 0);
  if (endpoint_pa != exclude) best = std::max(best, endpoint_pa);
  // The running best is carried into the second scan. Once it equals the ceiling, the rows after
  // the endpoint cannot raise it.
  return best == ceiling ? best : max_pa_fields(leaf, endpoint + 1, last, exclude, ceiling, best);
}

namespace {

// Largest of `best` and the packed fields [from, to), where Skip leaves out `exclude`;
// stops once that reaches `ceiling`, checked every eight fields (a check per field
// costs more than the few fields read past it). Below 29 bits one 8-byte load holds
// two whole fields.
template <bool Skip>
std::uint32_t max_fields(const std::uint8_t* fields, std::uint32_t bits, std::uint64_t from, std::uint64_t to,
                         std::uint32_t exclude, std::uint32_t ceiling, std::uint32_t best) {
  // Keeps one field of the loaded word and drops the bits of the fields above it.
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  const auto take = [&](std::uint64_t value) {
    const auto pa = static_cast<std::uint32_t>(value & mask);
    // A skipped value counts as 0, so it cannot raise best.
    best = std::max(best, Skip && pa == exclude ? 0u : pa);
  };
  // Loads eight bytes from the byte where the field starts and drops up to 7 low bits, which
  // leaves at least 57 usable: enough for two 28-bit fields, not for two of 29. With 20-bit
  // fields, field 3 starts at bit 60, so byte 7 is loaded and shifted by 4. The load can run past
  // the last field; the 8 spare bytes from pa_bytes cover that.
  const auto word_at = [fields](std::uint64_t bit) {
    std::uint64_t word;
    std::memcpy(&word, fields + (bit >> 3), sizeof(word));
    return word >> (bit & 7);
  };
  std::uint64_t i = from;
  std::uint64_t bit = from * bits;
  while (i < to && best != ceiling) {
    const std::uint64_t stop = i + std::min<std::uint64_t>(8, to - i);
    if (bits <= 28) {
      // Takes pairs while both fields lie in this batch. The loop below handles an odd last field
      // and all fields wider than 28 bits.
      for (; i + 2 <= stop; i += 2, bit += 2 * bits) {
        const std::uint64_t word = word_at(bit);
        take(word);
        take(word >> bits);
      }
    }
    for (; i < stop; ++i, bit += bits) take(word_at(bit));
  }
  return best;
}

}  // namespace

std::uint32_t UnifiedSequence::max_pa_fields(const Leaf& leaf, std::uint64_t from, std::uint64_t to,
                                             std::uint32_t exclude, std::uint32_t ceiling, std::uint32_t best) {
  // A step's query excludes the endpoint's PA, which no field holds: the fields are
  // read again leaving `exclude` out only when their plain maximum is it.
  const std::uint32_t plain = max_fields<false>(leaf.pa.data(), leaf.pa_bits, from, to, exclude, ceiling, best);
  if (plain != exclude) return plain;
  // Starts again from the caller's best and not from plain, which is the excluded value and would
  // win.
  return max_fields<true>(leaf.pa.data(), leaf.pa_bits, from, to, exclude, ceiling, best);
}

// Recurses only into children cut by lo or hi, at most two per node; children covered in full are
// answered from their summaries. With base 0, sizes 10, 20, 30 and the range [5, 40), the first
// and third child are searched and the second is read from its stored maxima.
std::uint32_t UnifiedSequence::query_node_max(std::uint32_t id, std::uint64_t lo, std::uint64_t hi,
                                              std::uint64_t base, std::uint32_t exclude) const {
  const Node& node = nodes[id];
  if (lo <= base && base + node.size <= hi) return node.max_pa == exclude ? node.second_pa : node.max_pa;
  std::uint32_t best = 0;
  std::uint64_t c = base;
  for (std::uint32_t i = 0; i < node.child_count; ++i) {
    const std::uint64_t f = c + node.sizes[i];
    if (lo < f && c < hi) {
      const std::uint32_t child = node.children[i];
      std::uint32_t value;
      if (lo <= c && f <= hi) {
        const std::uint32_t top = node.leaf_children ? leaves[child].max_pa : nodes[child].max_pa;
        const std::uint32_t second = node.leaf_children ? leaves[child].second_pa : nodes[child].second_pa;
        value = top == exclude ? second : top;
      } else {
        value = node.leaf_children ? query_leaf_max(child, lo, hi, c, exclude)
                                   : query_node_max(child, lo, hi, c, exclude);
      }
      best = std::max(best, value);
    }
    // Later children start at or after hi, so nothing further can overlap the range.
    if (f >= hi) break;
    c = f;
  }
  return best;
}

// root indexes leaves while root_is_leaf is set and nodes afterwards. An empty range gives 0.
std::uint32_t UnifiedSequence::query_max(std::uint64_t lo, std::uint64_t hi, std::uint32_t exclude) const {
  return root_is_leaf ? query_leaf_max(root, lo, hi, 0, exclude) : query_node_max(root, lo, hi, 0, exclude);
}

// The block runs from the nearest row at or before the endpoint with an LCS below bound up to, but
// not including, the next such row after it. The tree is walked only when an edge lies outside the
// endpoint's leaf.
std::uint32_t UnifiedSequence::endpoint_block_max(std::uint32_t bound, std::uint32_t exclude) const {
  const EndpointBlock block = endpoint_block_in_leaf(bound, exclude);
  return block.inside ? block.best : endpoint_block_max_beyond(block, bound, exclude);
}

// Sets inside only when both edges are in this leaf. A first found without an end is still
// returned, so endpoint_block_max_beyond can skip the leftward search.
UnifiedSequence::EndpointBlock UnifiedSequence::endpoint_block_in_leaf(std::uint32_t bound,
                                                                       std::uint32_t exclude) const {
  const Leaf& leaf = leaves[endpoint_leaf];
  EndpointBlock block;
  block.first = last_lcs_below(leaf, endpoint_offset + 1, bound);
  if (block.first != kNone) {
    const std::uint32_t end = first_lcs_below(leaf, endpoint_offset + 1, bound);
    if (end < leaf.size) {
      block.inside = true;
      // Base 0 makes the leaf offsets serve as positions.
      block.best = query_leaf_max(endpoint_leaf, block.first, end, 0, exclude);
    }
  }
  return block;
}

std::uint32_t UnifiedSequence::endpoint_block_max_beyond(const EndpointBlock& block, std::uint32_t bound,
                                                         std::uint32_t exclude) const {
  // Each side's walk goes on from where the scans of the leaf stopped instead of
  // locating the endpoint and scanning the leaf again.
  const std::uint32_t first = block.first;
  // endpoint_position() - endpoint_offset is the position of the leaf's first row: with the leaf
  // at 1000 and first 12, lo is 1012. Without a first, limit 0 skips the leaf already scanned.
  const std::uint64_t lo =
      first != kNone ? endpoint_position() - endpoint_offset + first : previous_lcs_less_from(endpoint_leaf, 0, bound);
  // When first was found, the search for the end has already failed in this leaf, so starting at
  // its size moves straight on. Otherwise that search never ran and begins just after the
  // endpoint.
  const std::uint64_t hi =
      next_lcs_less_from(endpoint_leaf, first != kNone ? leaves[endpoint_leaf].size : endpoint_offset + 1, bound);
  return lo < hi ? query_max(lo, hi, exclude) : 0;
}

// Finds the nearest row holding code on each side of the endpoint, at most reach rows away and
// within the endpoint's leaf. A side that stays unknown therefore does not mean the code is absent
// from the sequence.
UnifiedSequence::NeighbourLcs UnifiedSequence::endpoint_neighbour_lcs(std::uint32_t code, std::uint32_t reach) const {
  NeighbourLcs found;
  const Leaf& leaf = leaves[endpoint_leaf];
  const std::uint32_t at = endpoint_offset;
  const std::uint32_t stop = at > reach ? at - reach : 0;
  // Comparing the rows left with reach keeps end within the leaf: for at 100 and size 105, reach 8
  // gives 105 and reach 3 gives 104.
  const std::uint32_t end = leaf.size - at - 1 > reach ? at + 1 + reach : leaf.size;
  std::uint32_t before = kCodeNotFound;
  std::uint32_t after = kCodeNotFound;
  switch (code_width) {
    case 4:
      // In each case the two searches leave out offset at, since the code stored for the endpoint
      // is not a symbol of the sequence.
      before = last_code_in(leaf.codes32.data(), stop, at, code);
      after = first_code_in(leaf.codes32.data(), at + 1, end, code);
      break;
    case 2:
      before = last_code_in(leaf.codes16.data(), stop, at, code);
      after = first_code_in(leaf.codes16.data(), at + 1, end, code);
      break;
    case 1:
      before = last_code_in(leaf.codes8.data(), stop, at, code);
      after = first_code_in(leaf.codes8.data(), at + 1, end, code);
      break;
    default:
      before = last_nibble_in(leaf.codes4.data(), stop, at, code);
      after = first_nibble_in(leaf.codes4.data(), at + 1, end, code);
  }
  if (before != kCodeNotFound) {
    found.before_known = true;
    // The found row's own LCS is left out and the endpoint's is included: for before 3 and at 6
    // the minimum covers rows 4, 5 and 6. On the other side the endpoint's is left out and the
    // found row's included.
    found.before = 1 + min_lcs_between(leaf, before + 1, at + 1);
  }
  if (after != kCodeNotFound) {
    found.after_known = true;
    found.after = 1 + min_lcs_between(leaf, at + 1, after + 1);
  }
  return found;
}

// Each output array needs room for size entries. dictionary is read only when compact is false.
// The endpoint gets token 0, so endpoint_out is what tells it from a real token 0.
void UnifiedSequence::snapshot(const std::int64_t* dictionary, bool compact, std::int64_t* pa_out,
                               std::int64_t* lcs_out, std::int64_t* token_out, bool* endpoint_out) const {
  if (leaves.empty()) return;
  std::uint32_t values[kMaxLeafCapacity];
  std::uint64_t position = 0;
  for (std::uint32_t id = first_leaf; id != kNone; id = leaves[id].next) {
    const Leaf& leaf = leaves[id];
    // Decodes the leaf's LCS values once into a stack buffer, which requires a leaf size of at
    // most kMaxLeafCapacity.
    decode_lcs(leaf, values);
    for (std::uint32_t i = 0; i < leaf.size; ++i, ++position) {
      const bool is_endpoint = id == endpoint_leaf && i == endpoint_offset;
      const std::uint32_t code = code_at(leaf, i);
      pa_out[position] = pa_value(id, i);
      lcs_out[position] = values[i];
      endpoint_out[position] = is_endpoint;
      token_out[position] = is_endpoint ? 0 : (compact ? static_cast<std::int64_t>(code) : dictionary[code]);
    }
  }
}

// The endpoint is a run of its own and separates the codes around it: codes 2, 2, endpoint, 2
// count as three runs. The previous row is remembered across leaves, so a run that spans a leaf
// boundary counts once.
std::uint64_t UnifiedSequence::run_count() const {
  if (leaves.empty()) return 0;
  std::uint64_t runs = 0;
  bool first = true;
  bool previous_endpoint = false;
  std::uint32_t previous_code = 0;
  for (std::uint32_t id = first_leaf; id != kNone; id = leaves[id].next) {
    const Leaf& leaf = leaves[id];
    for (std::uint32_t i = 0; i < leaf.size; ++i) {
      const bool is_endpoint = id == endpoint_leaf && i == endpoint_offset;
      const std::uint32_t code = code_at(leaf, i);
      if (first || is_endpoint || previous_endpoint || code != previous_code) ++runs;
      first = false;
      previous_endpoint = is_endpoint;
      previous_code = code;
    }
  }
  return runs;
}

// A code_width of 0 stands for 4-bit codes, two to a byte and rounded up, so a capacity of 273
// takes 137 bytes. Allocated slots are counted, not rows in use.
std::uint64_t UnifiedSequence::leaf_code_bytes(const Leaf& leaf) const {
  return code_width == 0 ? (static_cast<std::uint64_t>(leaf.capacity) + 1) / 2
                         : static_cast<std::uint64_t>(code_width) * leaf.capacity;
}

std::uint64_t UnifiedSequence::leaf_pa_bytes(const Leaf& leaf) const { return pa_bytes(leaf.capacity, leaf.pa_bits); }

// Uses the vectors' capacity, because reserved room takes memory even when unused.
std::uint64_t UnifiedSequence::leaf_lcs_bytes(const Leaf& leaf) {
  return leaf.lcs.payload.capacity() + leaf.lcs.anchors.capacity();
}

std::uint64_t UnifiedSequence::leaf_histogram_bytes(const Leaf& leaf) {
  return leaf.symbol_counts.capacity() + leaf.histogram.capacity();
}

UnifiedSequence::StorageComponents UnifiedSequence::storage_components() const {
  StorageComponents parts;
  add_checked(parts.arenas, static_cast<std::uint64_t>(leaves.capacity()) * sizeof(Leaf));
  add_checked(parts.arenas, static_cast<std::uint64_t>(nodes.capacity()) * sizeof(Node));
  // Counts only the pointers here; storage_bytes adds the nodes they own.
  add_checked(parts.arenas, static_cast<std::uint64_t>(pending_nodes.capacity()) * sizeof(std::unique_ptr<Node>));
  for (const Leaf& leaf : leaves) {
    add_checked(parts.bwt, leaf_code_bytes(leaf));
    add_checked(parts.pa, leaf_pa_bytes(leaf));
    add_checked(parts.lcs, leaf_lcs_bytes(leaf));
    add_checked(parts.histograms, leaf_histogram_bytes(leaf));
  }
  for (const LcsCodec* codec : {&pending_lcs, &pending_next_lcs}) {
    add_checked(parts.lcs, codec->payload.capacity());
    add_checked(parts.lcs, codec->anchors.capacity());
  }
  for (const Node& node : nodes) add_checked(parts.histograms, node.histogram.capacity());
  add_checked(parts.histograms, static_cast<std::uint64_t>(more_code_counts.capacity()) * sizeof(CodeCountRow));
  return parts;
}

std::uint64_t UnifiedSequence::storage_bytes() const {
  const StorageComponents parts = storage_components();
  std::uint64_t total = 0;
  for (std::uint64_t part : {parts.arenas, parts.bwt, parts.pa, parts.lcs, parts.histograms}) add_checked(total, part);
  // Pending leaves lie outside the arena, so storage_components does not see them, and either
  // pointer may be null.
  for (const Leaf* leaf : {pending_split_leaf.get(), pending_leaf.get()}) {
    if (!leaf) continue;
    add_checked(total, sizeof(Leaf));
    // A pending leaf can already hold wider codes than code_width says, so its bytes are taken
    // from the array it really has.
    add_checked(total, held_code_bytes(*leaf));
    add_checked(total, leaf_pa_bytes(*leaf));
    add_checked(total, leaf_lcs_bytes(*leaf));
    add_checked(total, leaf_histogram_bytes(*leaf));
  }
  add_checked(total, pending_endpoint_pa.capacity());
  for (const auto& node : pending_nodes) {
    add_checked(total, sizeof(Node));
    add_checked(total, node->histogram.capacity());
  }
  return total;
}

}  // namespace rlbwt
}  // namespace lumo
