/*
 * Walks a sequence's tree from the root, rebuilds the summaries of each leaf from its decoded
 * positions, and folds them upwards to compare with what the nodes store. Each check returns an
 * empty string on success or a description of the breach, and the first breach ends the walk. The
 * leaf ids gathered on the way down, left to right, are then matched against the linked list of
 * leaves. Pending insertions are refused at the start, because the stored state is only compared
 * when no preparation is open.
 */
#pragma once

// Test-only structural checker for UnifiedSequence: recomputes every leaf's and
// node's summaries from scratch and compares them with what is stored.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rlbwt/sequence/unified_sequence.hpp"

namespace lumo::rlbwt::testing {

// What a subtree should store, built from its positions. The initial values are neutral for the
// folds: all ones for the minimum, 0 for the two maxima. The histogram leaves out the endpoint, so
// its counts can sum to one less than size.
struct SubtreeSummary {
  std::uint64_t size = 0;
  std::uint32_t min_lcs = 0xFFFFFFFFu;
  std::uint32_t max_pa = 0;
  std::uint32_t second_pa = 0;
  std::map<std::uint32_t, std::uint32_t> histogram;
  int height = 0;  // 0 for a leaf
};

// Feeding 3, 7, 5 gives (3, 0), (7, 3), (7, 5). A value equal to top moves the old top into
// second, so 7, 7 gives (7, 7): second is the second-largest entry, not the second distinct value.
inline void merge_top_two_reference(std::uint32_t v, std::uint32_t& top, std::uint32_t& second) {
  if (v >= top) {
    second = top;
    top = v;
  } else if (v > second) {
    second = v;
  }
}

// The sorted (code, count) entries of a histogram byte array, or an error.
inline std::string read_sorted_histogram(const lumo::rlbwt::RowVector<std::uint8_t>& bytes, std::uint32_t code_width,
                                         std::map<std::uint32_t, std::uint32_t>& out) {
  // Width 0 still spends one byte on a code. Each entry is the code followed by a four-byte count,
  // both low byte first: at width 2 the bytes 01 02 03 00 00 00 mean code 513 with count 3.
  const std::uint32_t w = std::max<std::uint32_t>(1, code_width);
  if (bytes.size() % (w + 4) != 0) return "histogram length is not a whole number of entries";
  // Signed and wider than a code, so that -1 lets code 0 pass as the first entry.
  std::int64_t previous = -1;
  for (std::size_t at = 0; at < bytes.size(); at += w + 4) {
    std::uint32_t code = 0;
    for (std::uint32_t b = 0; b < w; ++b) code |= static_cast<std::uint32_t>(bytes[at + b]) << (8 * b);
    std::uint32_t count = 0;
    for (std::uint32_t b = 0; b < 4; ++b) count |= static_cast<std::uint32_t>(bytes[at + w + b]) << (8 * b);
    if (static_cast<std::int64_t>(code) <= previous) return "histogram entries are not strictly ascending";
    if (count == 0) return "histogram entry with count 0";
    previous = code;
    out[code] = count;
  }
  return "";
}

// Expands either histogram form into code -> count. The narrow form has a 256-bit set of present
// codes, one counter byte per present code in ascending order, then four-byte overflow entries. A
// counter of 0 stands for at least 256, and an overflow entry holds the code in its low 8 bits and
// the excess above 256 in the rest: a count of 300 is counter 0 plus an entry with excess 44.
inline std::string read_leaf_histogram(const UnifiedSequence& seq, const Leaf& leaf,
                                       std::map<std::uint32_t, std::uint32_t>& out) {
  if (leaf.wide_histogram) return read_sorted_histogram(leaf.histogram, seq.code_width, out);
  if (seq.code_width >= 2) return "narrow histogram at a wide code width";
  std::uint32_t present = 0;
  for (std::uint32_t code = 0; code < 256; ++code) {
    if (!((leaf.symbol_bits[code / 64] >> (code % 64)) & 1)) continue;
    // The counter index is the rank of the code among the set bits: with codes 2 and 9 present,
    // code 9 uses counter 1.
    const std::uint8_t counter = leaf.symbol_counts.at(present++);
    std::uint32_t count = counter;
    if (counter == 0) {
      count = 256;
      for (std::uint32_t i = 0; i < narrow_overflow_entries(leaf); ++i) {
        const std::uint32_t entry = narrow_overflow_entry(leaf, i);
        if ((entry & 0xFF) == code) count += entry >> 8;
      }
    }
    out[code] = count;
  }
  if (leaf.symbol_counts.size() < present || (leaf.symbol_counts.size() - present) % 4 != 0) {
    return "symbol_counts length is not the present-code set and whole overflow entries";
  }
  std::set<std::uint32_t> overflowing;
  for (std::uint32_t i = 0; i < narrow_overflow_entries(leaf); ++i) {
    const std::uint32_t code = narrow_overflow_entry(leaf, i) & 0xFF;
    // A count of exactly 256 needs no entry, so an entry with excess 0 is rejected here too, as
    // its code stays at 256.
    if (!out.count(code) || out[code] < 257) return "overflow entry for a code whose counter is not 0";
    // The expansion above adds up all entries of a code, so a pair with the right sum would go
    // unnoticed without this set.
    if (!overflowing.insert(code).second) return "two overflow entries for one code";
  }
  return "";
}

// Checks the array sizes first, then decodes the positions and compares the stored summaries with
// them. On success the summary holds the recomputed values for the parent to fold; after a breach
// it may be only partly filled.
inline std::string check_leaf(const UnifiedSequence& seq, std::uint32_t id, SubtreeSummary& summary) {
  const Leaf& leaf = seq.leaves[id];
  std::ostringstream where;
  where << "leaf " << id << ": ";
  if (leaf.size == 0) return where.str() + "empty leaf";
  if (leaf.size > leaf.capacity || leaf.capacity > seq.leaf_capacity) return where.str() + "size/capacity bound";
  const std::size_t code_entries[] = {leaf.codes4.size(), leaf.codes8.size(), leaf.codes16.size(),
                                      leaf.codes32.size()};
  // Just one of the four code arrays may be filled, the one matching the width. Width 0 packs two
  // codes per byte, so a capacity of 7 needs 4 bytes; the others hold one element per slot of
  // capacity, used or not.
  const int live = seq.code_width == 0 ? 0 : seq.code_width == 1 ? 1 : seq.code_width == 2 ? 2 : 3;
  for (int i = 0; i < 4; ++i) {
    const std::size_t expected = i != live ? 0 : (live == 0 ? (leaf.capacity + 1) / 2 : leaf.capacity);
    if (code_entries[i] != expected) return where.str() + "code arrays do not match code_width";
  }
  if (leaf.pa_bits < 1 || leaf.pa_bits > seq.pa_bits) return where.str() + "PA field width";
  if (leaf.pa.size() != UnifiedSequence::pa_bytes(leaf.capacity, leaf.pa_bits)) return where.str() + "PA array size";

  std::vector<std::uint32_t> lcs(UnifiedSequence::kMaxLeafCapacity);
  seq.decode_lcs(leaf, lcs.data());
  for (std::uint32_t i = 0; i < leaf.size; ++i) {
    if (seq.decode_lcs_value(leaf, i) != lcs[i]) return where.str() + "decode_lcs_value differs from decode_lcs";
  }
  // Encoding the decoded values again must reproduce the stored mode and block exactly. A block
  // that decodes correctly but that the encoder would not have produced is therefore still a
  // breach.
  LcsCodec fresh;
  seq.encode_lcs_into(lcs.data(), leaf.size, fresh, leaf.capacity);
  if (fresh.mode != leaf.lcs.mode) {
    return where.str() + "LCS mode " + std::to_string(leaf.lcs.mode) + " but re-encoding chooses " +
           std::to_string(fresh.mode);
  }
  if (fresh.payload != leaf.lcs.payload || fresh.anchors != leaf.lcs.anchors || fresh.base != leaf.lcs.base) {
    return where.str() + "LCS block differs from a fresh encoding";
  }

  const bool holds_endpoint = id == seq.endpoint_leaf;
  std::uint32_t min_count = 0;
  for (std::uint32_t i = 0; i < leaf.size; ++i) {
    // The endpoint's slot must hold code 0 as a placeholder and is not counted, so a real code 0
    // and the endpoint stay distinct in the histogram. Its LCS and PA values still count like
    // those of other positions.
    const bool endpoint = holds_endpoint && i == seq.endpoint_offset;
    const std::uint32_t code = seq.code_at(leaf, i);
    if (endpoint && code != 0) return where.str() + "endpoint code is not 0";
    if (!endpoint) ++summary.histogram[code];
    // A new minimum restarts the count: 4, 2, 5, 2 ends with minimum 2 seen twice.
    if (lcs[i] < summary.min_lcs) {
      summary.min_lcs = lcs[i];
      min_count = 1;
    } else if (lcs[i] == summary.min_lcs) {
      ++min_count;
    }
    merge_top_two_reference(seq.pa_value(id, i), summary.max_pa, summary.second_pa);
  }
  summary.size = leaf.size;
  if (leaf.min_lcs != summary.min_lcs || leaf.min_lcs_count != min_count) {
    return where.str() + "min_lcs " + std::to_string(leaf.min_lcs) + "x" + std::to_string(leaf.min_lcs_count) +
           " but positions give " + std::to_string(summary.min_lcs) + "x" + std::to_string(min_count);
  }
  if (leaf.max_pa != summary.max_pa || leaf.second_pa != summary.second_pa) return where.str() + "top-two PA";
  std::map<std::uint32_t, std::uint32_t> stored;
  const std::string problem = read_leaf_histogram(seq, leaf, stored);
  if (!problem.empty()) return where.str() + problem;
  if (stored != summary.histogram) return where.str() + "histogram differs from its codes";
  // Only misses are breaches: the filter must admit each code the leaf holds, while admitting an
  // absent one is not checked.
  for (const auto& entry : stored) {
    if (leaf.wide_histogram && !wide_may_hold(leaf, entry.first)) return where.str() + "code filter misses a code";
  }
  if (leaf.wide_histogram != (seq.code_width >= 2)) return where.str() + "histogram form";
  return "";
}

// Recurses into the children before judging the node, since its expected values are folded from
// their summaries. Leaf ids are appended to in_order from left to right, and max_depth keeps the
// deepest level reached, counting the root as 1.
inline std::string check_subtree(const UnifiedSequence& seq, std::uint32_t id, bool is_leaf,
                                 std::vector<std::uint32_t>& in_order, SubtreeSummary& summary, int depth,
                                 int& max_depth) {
  max_depth = std::max(max_depth, depth);
  if (is_leaf) {
    in_order.push_back(id);
    return check_leaf(seq, id, summary);
  }
  const Node& node = seq.nodes[id];
  std::ostringstream where;
  where << "node " << id << ": ";
  if (node.child_count < 1 || node.child_count > kNodeFanout) return where.str() + "child count";
  std::uint64_t total = 0;
  // Table mismatches are held back until the children are done: whether the node should keep
  // tables depends on its height, which is known only then, and that error is reported first.
  std::string table_problem;
  for (std::uint32_t i = 0; i < node.child_count; ++i) {
    const std::uint32_t child = node.children[i];
    const std::uint32_t parent = node.leaf_children ? seq.leaves[child].parent : seq.nodes[child].parent;
    const std::uint32_t slot = node.leaf_children ? seq.leaves[child].slot : seq.nodes[child].slot;
    // A child stores a single parent and slot, so one that is listed twice in the tree fails at
    // one of the places.
    if (parent != id || slot != i) return where.str() + "child parent/slot link";
    SubtreeSummary part;
    const std::string problem = check_subtree(seq, child, node.leaf_children, in_order, part, depth + 1, max_depth);
    if (!problem.empty()) return problem;
    if (node.sizes[i] != part.size) return where.str() + "sizes[" + std::to_string(i) + "]";
    total += part.size;
    summary.min_lcs = std::min(summary.min_lcs, part.min_lcs);
    // Both values of a child must be merged, as the two largest may share a child: (9, 8) and (5,
    // 1) give (9, 8), which the maxima alone would turn into (9, 5).
    merge_top_two_reference(part.max_pa, summary.max_pa, summary.second_pa);
    merge_top_two_reference(part.second_pa, summary.max_pa, summary.second_pa);
    for (const auto& [code, count] : part.histogram) summary.histogram[code] += count;
    summary.height = part.height + 1;
    for (std::uint32_t code = 0; code < kTabledCodes && table_problem.empty(); ++code) {
      const auto found = part.histogram.find(code);
      // A node that keeps no tables must have zeros in all these cells, not stale counts.
      const std::uint32_t expected = node.tables_codes && found != part.histogram.end() ? found->second : 0;
      if (node.code_counts[code][i] != expected) table_problem = "code_counts[" + std::to_string(code) + "][" +
                                                                 std::to_string(i) + "] differs from the child";
    }
    // Row r counts code kTabledCodes + r, continuing where the node's own table ends.
    for (std::uint32_t row = 0; row < node.more_code_rows && table_problem.empty(); ++row) {
      const auto found = part.histogram.find(kTabledCodes + row);
      const std::uint32_t expected = found != part.histogram.end() ? found->second : 0;
      if (seq.more_code_counts[node.more_code_counts_at + row][i] != expected) {
        table_problem = "more_code_counts of code " + std::to_string(kTabledCodes + row) + " differ from child " +
                        std::to_string(i);
      }
    }
  }
  // Columns past the last child must be zero, so counts left behind by a removed or moved child
  // show up.
  for (std::uint32_t i = node.child_count; i < kNodeFanout && table_problem.empty(); ++i) {
    for (std::uint32_t code = 0; code < kTabledCodes; ++code) {
      if (node.code_counts[code][i] != 0) table_problem = "code_counts of a missing child";
    }
    for (std::uint32_t row = 0; row < node.more_code_rows; ++row) {
      if (seq.more_code_counts[node.more_code_counts_at + row][i] != 0) table_problem = "more counts of a missing child";
    }
  }
  // Rows beyond the record's own only in parents of parents of leaves, inside the pool.
  if (node.more_code_rows != 0 && (summary.height != 2 || node.more_code_counts_at == kNoId ||
                                   node.more_code_counts_at + node.more_code_rows > seq.more_code_counts.size())) {
    return where.str() + "more_code_counts rows out of place";
  }
  // Tables belong to parents of leaves (height 1) and to their parents (height 2), and to no node
  // above.
  if (node.tables_codes != (summary.height <= 2)) return where.str() + "code_counts kept at the wrong height";
  if (!table_problem.empty()) return where.str() + table_problem;
  summary.size = total;
  if (node.size != total) return where.str() + "size";
  if (node.min_lcs != summary.min_lcs) return where.str() + "min_lcs";
  if (node.max_pa != summary.max_pa || node.second_pa != summary.second_pa) return where.str() + "top-two PA";
  // The root's counts are the row's totals, which rank takes from the caller.
  if (node.parent == kNoId) return node.histogram.empty() ? "" : where.str() + "the root keeps a histogram";
  std::map<std::uint32_t, std::uint32_t> stored;
  const std::string problem = read_sorted_histogram(node.histogram, seq.code_width, stored);
  if (!problem.empty()) return where.str() + problem;
  if (stored != summary.histogram) return where.str() + "histogram differs from its subtree";
  return "";
}

// Empty when every invariant holds, else a description of the first breach.
// `depth_out`, when given, receives the number of tree levels (1 = a root leaf).
inline std::string check_sequence_invariants(const UnifiedSequence& seq, int* depth_out = nullptr) {
  if (seq.has_pending_insertion()) return "a preparation is still pending";
  if (seq.endpoint_leaf >= seq.leaves.size()) return "endpoint leaf out of range";
  if (seq.endpoint_offset >= seq.leaves[seq.endpoint_leaf].size) return "endpoint offset out of range";
  if (seq.endpoint_position() != seq.leaf_first_position(seq.endpoint_leaf) + seq.endpoint_offset) {
    return "kept endpoint position differs from the endpoint's place in the tree";
  }
  if (seq.root_is_leaf && seq.leaves[seq.root].parent != kNoId) return "root leaf has a parent";
  if (!seq.root_is_leaf && seq.nodes[seq.root].parent != kNoId) return "root node has a parent";
  std::vector<std::uint32_t> in_order;
  SubtreeSummary summary;
  int depth = 0;
  const std::string problem = check_subtree(seq, seq.root, seq.root_is_leaf, in_order, summary, 1, depth);
  if (!problem.empty()) return problem;
  // Written once the tree has passed, so an earlier breach leaves it untouched, while a breach in
  // the leaf list below can still follow.
  if (depth_out) *depth_out = depth;
  if (summary.size != seq.size) return "tree size differs from the sequence size";
  // With no leaf reachable twice, equal counts mean that the walk reached each leaf in the pool.
  if (in_order.size() != seq.leaves.size()) return "some leaves are not in the tree";
  std::uint32_t id = seq.first_leaf;
  std::uint32_t previous = kNoId;
  for (std::uint32_t expected : in_order) {
    // Compared before id is used as an index: if the list ends early, id is kNoId, which differs
    // from the expected leaf and is reported here.
    if (id != expected) return "leaf list differs from the in-order traversal";
    if (seq.leaves[id].prev != previous) return "prev link does not mirror next";
    previous = id;
    id = seq.leaves[id].next;
  }
  if (id != kNoId || previous != seq.last_leaf) return "leaf list does not end at last_leaf";
  // Position 0 is the empty prefix.
  const Leaf& first = seq.leaves[seq.first_leaf];
  if (seq.pa_value(seq.first_leaf, 0) != 0 || seq.decode_lcs_value(first, 0) != 0) return "position 0 is not empty";
  return "";
}

}  // namespace lumo::rlbwt::testing
