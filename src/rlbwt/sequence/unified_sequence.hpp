#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "rlbwt/sequence/histogram_repack.hpp"
#include "rlbwt/sequence/lcs_codec.hpp"
#include "rlbwt/sequence/leaf.hpp"
#include "rlbwt/sequence/node.hpp"

namespace lumo {
namespace rlbwt {

// One row's prefixes in co-lexicographic order, each position carrying a
// symbol code (the token after that prefix), a PA value (the prefix length)
// and an LCS value (common suffix with the previous position). The endpoint is
// the whole text: its symbol is unknown and its PA always reads as size - 1.
//
// Positions live in leaves under a tree of nodes with fan-out 16; every leaf
// and node keeps size, minimum LCS, top-two PA and a symbol histogram so rank,
// nearest-smaller-LCS and range-maximum queries skip whole subtrees.
//
// A step changes the sequence in two phases: prepare_insert (and, for a wider
// symbol code, prepare_codesN / prepare_histograms) allocates everything and
// may throw; commit_codesN and replace_and_insert then allocate nothing and
// cannot fail. Members are plain records so the owning state can read the
// endpoint location, root and PA values directly.
class UnifiedSequence {
 public:
  using Leaf = rlbwt::Leaf;
  using Node = rlbwt::Node;
  using LcsCodec = rlbwt::LcsCodec;
  using HistogramRepack = rlbwt::HistogramRepack;
  using Histogram = RowVector<std::uint8_t>;
  using Codes8 = std::vector<RowVector<std::uint8_t>>;
  using Codes16 = std::vector<RowVector<std::uint16_t>>;
  using Codes32 = std::vector<RowVector<std::uint32_t>>;
  using CodeCountRow = std::array<std::uint16_t, kNodeFanout>;

  static constexpr std::uint32_t kNone = kNoId;
  static constexpr std::uint32_t kMaxLeafCapacity = 2048;  // decode buffers hold one leaf

  struct Location {
    std::uint32_t leaf;
    std::uint32_t offset;
  };

  // A node (or, tagged with kLeafHint, the endpoint's leaf) and the index of a code's
  // place in its histogram (see histogram_hints).
  struct HistogramHint {
    std::uint32_t node;
    std::uint32_t index;
  };
  static constexpr std::uint32_t kLeafHint = 0x80000000u;

  struct StorageComponents {
    std::uint64_t arenas = 0;
    std::uint64_t bwt = 0;
    std::uint64_t pa = 0;
    std::uint64_t lcs = 0;
    std::uint64_t histograms = 0;
  };

  // ---- data (declaration order is part of the design) ----
  RowVector<Leaf> leaves;
  RowVector<Node> nodes;
  // The rows of counts per child that parents of parents of leaves keep beyond their
  // own code_counts (see Node): each such node owns a run of them, made with it.
  RowVector<CodeCountRow> more_code_counts;
  std::unique_ptr<Leaf> pending_leaf;        // grown copy of the insertion leaf, or left leaf of a split
  std::unique_ptr<Leaf> pending_split_leaf;  // right leaf of a split
  LcsCodec pending_lcs;                      // double buffer for the insertion (or left) leaf
  LcsCodec pending_next_lcs;                 // double buffer for the leaf of the following position
  bool pending_lcs_ready = false;
  bool pending_next_lcs_ready = false;
  bool pending_in_place = false;
  bool pending_next_elsewhere = false;
  std::uint32_t pending_next_leaf = kNone;
  std::uint32_t pending_next_offset = 0;
  // Wider PA fields for the old endpoint's leaf when the PA it is about to store needs
  // them; empty otherwise.
  RowVector<std::uint8_t> pending_endpoint_pa;
  std::vector<std::unique_ptr<Node>> pending_nodes;
  std::uint32_t root = 0;
  std::uint32_t first_leaf = 0;
  std::uint32_t last_leaf = 0;
  std::uint32_t endpoint_leaf = 0;
  std::uint32_t endpoint_offset = 0;
  // The endpoint's position, the last insertion's: it fits 32 bits as PA values do.
  std::uint32_t endpoint_at = 0;
  std::uint64_t capacity = 0;
  std::uint64_t size = 0;
  std::uint32_t max_pa_bits = 1;
  std::uint32_t pa_bits = 1;  // fields of new leaves: enough for the endpoint's PA
  std::uint32_t leaf_capacity = 0;
  std::uint32_t split_left = 0;
  std::uint32_t split_right = 0;
  std::uint32_t split_capacity = 0;
  std::uint32_t leaf_growth = 0;
  std::uint32_t lcs_anchor_bytes = 2;
  std::uint32_t code_width = 0;  // 0 = 4-bit codes, else bytes per code (1, 2, 4)
  bool root_is_leaf = true;

  // ---- construction ----
  // capacity = most positions ever held (max_length + 1). Throws only bad_alloc.
  explicit UnifiedSequence(std::uint64_t capacity);
  UnifiedSequence(UnifiedSequence&&) noexcept = default;
  UnifiedSequence& operator=(UnifiedSequence&&) noexcept = default;
  UnifiedSequence(const UnifiedSequence&) = delete;
  UnifiedSequence& operator=(const UnifiedSequence&) = delete;

  // A zeroed leaf with code arrays of `width` (0 = nibbles, 1, 2, 4) and PA
  // fields at the current pa_bits.
  Leaf make_leaf(std::uint32_t width, std::uint32_t capacity) const;

  // ---- locating ----
  // Descends by child sizes; p = size lands in last_leaf at offset = its size.
  Location locate(std::uint64_t p) const;
  // One level of locate from node `id`: the child holding p, and p within it; true
  // when that child is a leaf.
  bool descend(std::uint32_t& id, std::uint64_t& p) const;
  // The insertion locations of positions[i] in rows[i] (at most kRankRows rows; a
  // position past its row's size is skipped), found with descents that advance a
  // level at a time together, so their cache misses overlap; each row keeps its
  // location for neighbour_pa and the insertion, whose first lines are requested.
  static void locate_insertions(const UnifiedSequence* const* rows, const std::uint64_t* positions,
                                std::uint32_t count);
  std::uint64_t leaf_first_position(std::uint32_t leaf) const;
  std::uint64_t endpoint_position() const { return endpoint_at; }
  // PA at (leaf, offset) with the endpoint rule, and at a sequence position.
  std::uint32_t pa_value(std::uint32_t leaf, std::uint32_t offset) const;
  std::uint32_t pa_at(std::uint64_t p) const;
  // PA values at positions k - 1 and k (0 for a position outside the sequence),
  // found with one descent, which also starts loading the lines of the leaf that
  // an insertion at k will read and shift: its codes and PA fields from k to the
  // leaf's end and its LCS payload.
  struct NeighbourPa {
    std::uint32_t before = 0;
    std::uint32_t at = 0;
  };
  NeighbourPa neighbour_pa(std::uint64_t k) const;
  // Starts loading the endpoint leaf's lines that rank and the neighbours' common
  // suffixes will read.
  void prefetch_endpoint_lines() const;
  // Starts loading the endpoint leaf's record, which prefetch_endpoint_lines reads: a
  // batch requests every row's before any row's lines.
  void prefetch_endpoint_leaf() const;
  std::uint32_t distinct_codes(const Leaf& leaf, std::uint32_t from, std::uint32_t to, std::uint32_t extra) const;
  // Distinct codes in the histograms of children `from` onward of `node`, together with `extra`.
  std::uint64_t children_distinct_codes(const Node& node, std::uint32_t from, std::uint32_t extra) const;
  std::uint32_t code_at(const Leaf& leaf, std::uint32_t offset) const;

  // ---- PA field packing ----
  static std::uint32_t read_pa_field(const std::uint8_t* pa, std::uint32_t index, std::uint32_t bits);
  static void write_pa_field(std::uint8_t* pa, std::uint32_t index, std::uint32_t bits, std::uint32_t value);
  static std::uint64_t pa_bytes(std::uint32_t capacity, std::uint32_t bits);
  // Up to 57 bits starting at any bit of a packed array (8 readable bytes from bit / 8).
  static std::uint64_t read_bits(const std::uint8_t* bytes, std::uint64_t bit, std::uint32_t count);
  static void write_bits(std::uint8_t* bytes, std::uint64_t bit, std::uint32_t count, std::uint64_t value);

  // ---- LCS codec ----
  void encode_lcs_into(const std::uint32_t* values, std::uint32_t count, LcsCodec& codec,
                       std::uint32_t codec_capacity) const;
  // encode_lcs_into for `from`'s n values with `inserted` put in at `insert_at` and
  // then the value at `replace_at` set to `replaced` (kNone for neither), taken
  // straight from a 16-bit payload when the edited values keep that layout; false
  // (with `codec` untouched) when they would not, or `from` is in another layout.
  bool encode_plain16_edit(const LcsCodec& from, std::uint32_t n, std::uint32_t insert_at, std::uint32_t inserted,
                           std::uint32_t replace_at, std::uint32_t replaced, LcsCodec& codec) const;
  // `out` has room for kMaxLeafCapacity values.
  void decode_lcs(const Leaf& leaf, std::uint32_t* out) const;
  void decode_codec(const LcsCodec& codec, std::uint32_t count, std::uint32_t* out) const;
  std::uint32_t decode_lcs_value(const Leaf& leaf, std::uint32_t offset) const;
  void recompute_leaf_lcs(Leaf& leaf) const;
  // Offset of the first LCS below `bound` at or after `start` (leaf size if
  // none) and of the last one before `limit` (kNone if none). They read the
  // values in place, or block by block from the anchors in the delta modes,
  // so a search that stops early decodes little.
  std::uint32_t first_lcs_below(const Leaf& leaf, std::uint32_t start, std::uint32_t bound) const;
  std::uint32_t last_lcs_below(const Leaf& leaf, std::uint32_t limit, std::uint32_t bound) const;

  // ---- leaf payload ----
  void write_leaf(Leaf& leaf, const std::uint32_t* codes, const std::uint32_t* pa_values,
                  std::uint32_t count) const;
  void move_right(Leaf& leaf, std::uint32_t offset, std::uint32_t count) const;
  static void move_packed4_right(std::uint8_t* bytes, std::uint32_t offset, std::uint32_t count);
  // Moves bits [low, high) of a packed array to [low + shift, high + shift)
  // (shift < 64); other bits keep their values. The array holds whole 64-bit
  // words up to the one with bit high + shift - 1.
  static void shift_bits_up(std::uint8_t* bytes, std::uint64_t low, std::uint64_t high, std::uint32_t shift);
  void copy_payload(const Leaf& from, Leaf& to) const;
  // `from`'s PA fields at `to_bits` (not below its own width) into the zeroed array `to`.
  static void copy_pa_fields(const Leaf& from, std::uint8_t* to, std::uint32_t to_bits);
  void set_code(Leaf& leaf, std::uint32_t offset, std::uint32_t code) const;

  // ---- symbol code widening (prepare may throw; commit cannot) ----
  Codes8 prepare_codes8() const;
  Codes16 prepare_codes16() const;
  Codes32 prepare_codes32() const;
  void commit_codes8(Codes8& arrays, HistogramRepack repack) noexcept;
  void commit_codes16(Codes16& arrays, HistogramRepack repack) noexcept;
  void commit_codes32(Codes32& arrays, HistogramRepack repack) noexcept;

  // ---- histograms and rank ----
  // Positions before n (n <= endpoint position) holding `code`. `total`, when given,
  // is the code's count in the whole sequence (the root keeps no histogram of its own),
  // which saves searches of the largest histograms.
  std::uint32_t rank_prefix(std::uint64_t n, std::uint32_t code, const std::uint32_t* total = nullptr) const;
  // rank_prefix of `count` sequences (rows[i] counts codes[i] before n[i] into ranks[i],
  // totals[i] the count in the whole row when totals is given): the histogram searches
  // of up to kRankRows of them advance together, so the rows' cache misses overlap.
  static constexpr std::uint32_t kRankRows = 16;
  static void rank_prefixes(const UnifiedSequence* const* rows, const std::uint64_t* n,
                            const std::uint32_t* codes, std::uint32_t* ranks, std::uint32_t count,
                            const std::uint32_t* totals = nullptr);
  // Positions [from, to) of `leaf` holding `code`.
  std::uint32_t count_code(const Leaf& leaf, std::uint32_t from, std::uint32_t to, std::uint32_t code) const;
  static std::uint32_t leaf_histogram_count(const Leaf& leaf, std::uint32_t code, std::uint32_t width);
  static std::uint32_t histogram_count(const Histogram& histogram, std::uint32_t code, std::uint32_t width);
  static std::uint64_t histogram_entries(const Histogram& histogram, std::uint32_t width);
  static std::uint64_t histogram_capacity_entries(const Histogram& histogram, std::uint32_t width);
  static void increment_leaf_histogram(Leaf& leaf, std::uint32_t code, std::uint32_t width);
  // A wide leaf histogram made anew from the leaf's codes (all but the one at `skip`,
  // kNone for none), within the room it already has.
  void rebuild_wide_leaf_histogram(Leaf& leaf, std::uint32_t skip) const;
  // The root keeps no histogram: its counts are the row's totals, which rank takes
  // from the caller. Every node below it keeps one.
  bool keeps_histogram(std::uint32_t node) const { return nodes[node].parent != kNone; }
  void increment_histogram_up(std::uint32_t node, std::uint32_t code);
  // A node's code_counts (and whether it keeps them) anew from its children's.
  void refresh_code_counts(std::uint32_t node);
  // The more_code_counts rows of a parent of parents of leaves anew from its children's
  // histograms; a node without rows takes them, when the preparation reserved them.
  void refresh_more_code_counts(std::uint32_t node);
  // Rows of more_code_counts a parent of parents of leaves takes at a code width: the
  // codes from kTabledCodes that the width can hold, up to kParentTabledCodes.
  static std::uint32_t more_code_rows_for(std::uint32_t width) {
    return width == 0 ? 0 : (width == 1 ? 256 : kParentTabledCodes) - kTabledCodes;
  }
  // The node's counts per child of `code`, or null where it keeps none.
  const CodeCountRow* code_count_row(const Node& node, std::uint32_t code) const {
    if (!node.tables_codes) return nullptr;
    if (code < kTabledCodes) return &node.code_counts[code];
    if (code - kTabledCodes >= node.more_code_rows) return nullptr;
    return &more_code_counts[node.more_code_counts_at + (code - kTabledCodes)];
  }
  CodeCountRow* code_count_row(Node& node, std::uint32_t code) {
    return const_cast<CodeCountRow*>(std::as_const(*this).code_count_row(std::as_const(node), code));
  }
  // Counts `code` once more in the code_counts up from `leaf`, where they are kept.
  void increment_code_counts_up(std::uint32_t leaf, std::uint32_t code);
  // increment_leaf_histogram for the endpoint's leaf, which the rank has just searched.
  void increment_endpoint_leaf_histogram(std::uint32_t leaf, std::uint32_t code);
  static void histogram_add(Histogram& histogram, std::uint32_t code, std::uint32_t count, std::uint32_t width);
  // histogram_add where `index` is already known to be the code's place.
  static void histogram_add_at(Histogram& histogram, std::uint64_t index, std::uint32_t code, std::uint32_t count,
                               std::uint32_t width);
  static void histogram_insert(Histogram& histogram, std::uint64_t index, std::uint32_t code,
                               std::uint32_t count, std::uint32_t width);
  static void histogram_reserve(Histogram& histogram, std::uint64_t entries, std::uint32_t width);
  static void merge_leaf_histogram(Histogram& histogram, const Leaf& leaf, std::uint32_t width);
  void merge_node_histogram(Histogram& histogram, const Histogram& child) const;
  HistogramRepack prepare_histograms(std::uint32_t width) const;
  void commit_histograms(HistogramRepack repack) noexcept;
  static Histogram repack_histogram(const Histogram& histogram, std::uint32_t old_width, std::uint32_t new_width);
  static Histogram repack_leaf_histogram(const Leaf& leaf, std::uint32_t old_width, std::uint32_t new_width);
  static std::uint32_t leaf_distinct_codes(const Leaf& leaf, std::uint32_t width);

  // ---- insertion ----
  // Lets PA fields hold the new endpoint's PA: new leaves take the wider fields, and
  // each older leaf widens when it next stores a PA. Throws runtime_error
  // "PA endpoint exceeds configured capacity" or
  // "PA promotion requires no pending insertion"; unchanged on failure.
  void promote_pa_for_endpoint(std::uint32_t endpoint_pa);
  // Allocates everything inserting at `position` needs; throws runtime_error
  // "unified insertion position is out of range", bad_alloc or overflow_error.
  void prepare_insert(std::uint64_t position, std::uint32_t symbol, std::uint32_t lcs_prev, bool has_next,
                      std::uint32_t lcs_next);
  // The old endpoint takes `symbol`; a new endpoint (PA endpoint_pa) goes to
  // `position`. Same arguments as prepare_insert. Allocates nothing, never throws.
  void replace_and_insert(std::uint32_t symbol, std::uint64_t position, std::uint32_t endpoint_pa,
                          std::uint32_t lcs_prev, bool has_next, std::uint32_t lcs_next) noexcept;
  bool has_pending_insertion() const;
  void discard_pending();

  // ---- summaries and node growth ----
  void refresh(Leaf& leaf);
  void refresh_node(std::uint32_t node);
  // refresh_node, optionally keeping the histogram (valid when only the split
  // of a descendant changed the subtree's shape) and the counts per child (valid
  // when the node's own children stayed).
  void refresh_node_summaries(std::uint32_t node, bool with_histogram, bool with_code_counts = true);
  // A commit without split adds only the new endpoint's PA, the largest of
  // all, and changes the LCS minimum of at most two leaves; the paths above
  // are updated from those changes instead of being rebuilt from every child.
  void merge_pa_up(std::uint32_t node, std::uint32_t pa);
  void update_min_lcs_up(std::uint32_t leaf, std::uint32_t old_min);
  void insert_child_after(std::uint32_t node, std::uint32_t slot, std::uint32_t child);
  std::uint32_t take_pending_node();
  // A prepared node becomes the root above the two halves of a split root.
  void grow_root(std::uint32_t left, std::uint32_t right, bool leaf_children);
  static void merge_top_two(std::uint32_t value, std::uint32_t& max_pa, std::uint32_t& second_pa);

  // ---- queries and inspection ----
  // Largest i <= p with LCS[i] < bound, 0 if none.
  std::uint64_t nearest_previous_lcs_less(std::uint64_t p, std::uint32_t bound) const;
  // Smallest i >= p with LCS[i] < bound, size if none or p >= size.
  std::uint64_t nearest_next_lcs_less(std::uint64_t p, std::uint32_t bound) const;
  // The same searches from a leaf on: below `limit` (at or after `start`) in that leaf,
  // then in the nearest leaves toward that side holding an LCS below `bound`.
  std::uint64_t previous_lcs_less_from(std::uint32_t leaf, std::uint32_t limit, std::uint32_t bound) const;
  std::uint64_t next_lcs_less_from(std::uint32_t leaf, std::uint32_t start, std::uint32_t bound) const;
  // Largest PA other than `exclude` over positions [lo, hi) of a leaf or node
  // whose first position is `base`; 0 if none.
  std::uint32_t query_leaf_max(std::uint32_t leaf, std::uint64_t lo, std::uint64_t hi, std::uint64_t base,
                               std::uint32_t exclude) const;
  // Largest of `best` and the PA fields [from, to) of a leaf other than `exclude`; may
  // stop early once that reaches `ceiling`, which no field exceeds.
  static std::uint32_t max_pa_fields(const Leaf& leaf, std::uint64_t from, std::uint64_t to, std::uint32_t exclude,
                                     std::uint32_t ceiling, std::uint32_t best);
  std::uint32_t query_node_max(std::uint32_t node, std::uint64_t lo, std::uint64_t hi, std::uint64_t base,
                               std::uint32_t exclude) const;
  // Largest PA other than `exclude` over [lo, hi) of the whole sequence.
  std::uint32_t query_max(std::uint64_t lo, std::uint64_t hi, std::uint32_t exclude) const;
  // query_max over the block around the endpoint e, from nearest_previous_lcs_less(e, bound)
  // to nearest_next_lcs_less(e + 1, bound). A block inside the endpoint's leaf, the
  // usual case, is found and scanned there without a descent or a walk up the tree.
  std::uint32_t endpoint_block_max(std::uint32_t bound, std::uint32_t exclude) const;
  // endpoint_block_max in two parts: the scans of the endpoint's leaf, which settle a
  // block inside it (`inside`, with its maximum in `best`), and the walks past the leaf
  // for a block they do not settle.
  struct EndpointBlock {
    bool inside = false;
    std::uint32_t first = kNone;  // the leaf's last offset up to the endpoint with LCS below the bound
    std::uint32_t best = 0;
  };
  EndpointBlock endpoint_block_in_leaf(std::uint32_t bound, std::uint32_t exclude) const;
  std::uint32_t endpoint_block_max_beyond(const EndpointBlock& block, std::uint32_t bound,
                                          std::uint32_t exclude) const;
  // Common suffixes that the text followed by `code` will share with its neighbours,
  // read from the endpoint's leaf: the nearest position before (after) the endpoint
  // holding `code`, within `reach` positions, is the one the neighbour before (after)
  // extends by `code`, so they share one more than the smallest LCS from there to the
  // endpoint. A side without such a position is left unknown.
  struct NeighbourLcs {
    bool before_known = false;
    bool after_known = false;
    std::uint32_t before = 0;
    std::uint32_t after = 0;
  };
  NeighbourLcs endpoint_neighbour_lcs(std::uint32_t code, std::uint32_t reach) const;
  // Smallest LCS over offsets [from, to) of a leaf, from < to <= its size.
  std::uint32_t min_lcs_between(const Leaf& leaf, std::uint32_t from, std::uint32_t to) const;
  // Fills `size` entries of each output in position order. `dictionary` maps
  // code -> token (ignored when `compact`, where the token is the code).
  void snapshot(const std::int64_t* dictionary, bool compact, std::int64_t* pa_out, std::int64_t* lcs_out,
                std::int64_t* token_out, bool* endpoint_out) const;
  std::uint64_t run_count() const;
  // Throw overflow_error "native RLBWT storage size overflow" on wrap-around.
  std::uint64_t storage_bytes() const;
  StorageComponents storage_components() const;

 private:
  std::uint32_t child_min_lcs(const Node& node, std::uint32_t index) const;
  static void prefetch_leaf_record(const Leaf& leaf);
  // The lines of a node record before its code_counts: rank reads its children, sizes and
  // histogram. Requested as soon as the parent names it, it arrives while the parent's
  // siblings are looked up.
  static void prefetch_node_record(const Node& node);
  void prefetch_insertion_lines(const Leaf& leaf, std::uint32_t offset) const;
  void prefetch_child_histogram(const Node& node, std::uint32_t index) const;
  std::uint32_t children_min_lcs(const Node& node) const;
  // The nearest leaf left (or right) of `leaf` holding an LCS below `bound`, or kNone.
  std::uint32_t leaf_toward(std::uint32_t leaf, std::uint32_t bound, bool leftward) const;
  std::uint64_t leaf_code_bytes(const Leaf& leaf) const;
  static std::uint64_t held_code_bytes(const Leaf& leaf);
  std::uint64_t leaf_pa_bytes(const Leaf& leaf) const;
  static std::uint64_t leaf_lcs_bytes(const Leaf& leaf);
  static std::uint64_t leaf_histogram_bytes(const Leaf& leaf);
  void reserve_leaf_codes(Leaf& leaf, std::uint64_t distinct) const;
  void reserve_path_histograms(std::uint32_t leaf);
  void reserve_one_more_entry(Histogram& histogram) const;
  Location insertion_location(std::uint64_t position) const;
  // The end of the sequence (position == size) is located through its last position,
  // and kept as that leaf's end.
  std::uint64_t located_through(std::uint64_t position) const { return position == size ? position - 1 : position; }
  // Keeps the location of `position`, found at offset p of `leaf`.
  void keep_location(std::uint64_t position, std::uint32_t leaf, std::uint64_t p) const;
  bool lcs_fits_in_place(std::uint32_t leaf, bool inserting, std::uint32_t lcs_prev, bool changes_next,
                         std::uint32_t next_offset, std::uint32_t lcs_next) const;
  void write_lcs_in_place(Leaf& leaf, std::uint32_t offset, std::uint32_t value) const;
  void shift_lcs_in_place(Leaf& leaf, std::uint32_t offset, std::uint32_t count) const;
  // `at` is the insertion location of `position`, found once by replace_and_insert.
  void replace_without_split(std::uint32_t symbol, Location at, std::uint32_t endpoint_pa, std::uint32_t lcs_prev,
                             bool has_next, std::uint32_t lcs_next) noexcept;
  void replace_with_split(std::uint32_t symbol, Location at, std::uint64_t position, bool has_next) noexcept;
  void store_old_endpoint(std::uint32_t symbol);
  // In prepare_insert: wider PA fields for the old endpoint's leaf when the PA it will
  // store does not fit its own; a grown copy of the insertion leaf already has them.
  void prepare_endpoint_widening(std::uint32_t insertion_leaf, bool grown);
  template <class Wide>
  std::vector<RowVector<Wide>> prepare_codes() const;
  template <class Wide>
  void commit_codes(std::vector<RowVector<Wide>>& arrays) noexcept;

  // A step locates the same position for its neighbours' PA, its preparation and
  // its commit; the location is kept until the commit changes the tree.
  static constexpr std::uint64_t kNotLocated = ~std::uint64_t{0};
  mutable std::uint64_t located_position = kNotLocated;
  mutable Location located{kNone, 0};

  // Where rank_prefix found its code in the histograms of the endpoint's path: the
  // commit counts that code once more along the same path, and takes a hint only
  // after checking in O(1) that it still names the code's place.
  static constexpr std::uint32_t kHistogramHints = 8;
  mutable std::array<HistogramHint, kHistogramHints> histogram_hints{};
  mutable std::uint32_t histogram_hint_count = 0;
  mutable std::uint32_t histogram_hint_code = 0;
  // Index of the first entry of `histogram` (of the hinted node or leaf) not below
  // `code`: the rank's hint when it checks out, else a search.
  std::uint64_t hinted_entry_index(std::uint32_t hinted, const Histogram& histogram, std::uint32_t code) const;
  // rank_prefixes for up to kRankRows rows whose histogram codes are W bytes wide.
  template <std::uint32_t W>
  static void rank_prefixes_with(const UnifiedSequence* const* rows, const std::uint64_t* n,
                                 const std::uint32_t* codes, const std::uint32_t* totals, std::uint32_t* ranks,
                                 std::uint32_t count);
  template <class Counts>
  static void rank_together(const UnifiedSequence* const* rows, const std::uint64_t* n,
                            const std::uint32_t* codes, const std::uint32_t* totals, std::uint32_t* ranks,
                            std::uint32_t count);
  // One rank's descent, a level per rank_walk_choose and rank_walk_count: its histogram
  // searches go to `counts` on behalf of `owner`, and what is left to count after they
  // resolve stays in `walk`.
  struct RankWalk;
  void rank_walk_start(std::uint64_t n, std::uint32_t code, RankWalk& walk) const;
  template <class Owner>
  void rank_walk_choose(const Owner& owner, RankWalk& walk) const;
  template <class Counts>
  void rank_walk_count(Counts& counts, typename Counts::Owner& owner, RankWalk& walk) const;
  std::uint32_t rank_finish(const RankWalk& walk, std::uint32_t code, std::uint32_t total) const;
};

// The accessors below run several times per step in every translation unit of
// the sequence, so they are defined here to be inlined.

inline bool UnifiedSequence::descend(std::uint32_t& id, std::uint64_t& p) const {
  const Node& node = nodes[id];
  std::uint32_t chosen = 0;
  // The last child absorbs any remainder, so its size is never compared.
  while (chosen + 1 < node.child_count && p >= node.sizes[chosen]) p -= node.sizes[chosen++];
  id = node.children[chosen];
  return node.leaf_children;
}

inline UnifiedSequence::Location UnifiedSequence::locate(std::uint64_t p) const {
  std::uint32_t id = root;
  if (!root_is_leaf) {
    while (!descend(id, p)) {
    }
  }
  return {id, static_cast<std::uint32_t>(p)};
}

inline std::uint32_t UnifiedSequence::pa_value(std::uint32_t leaf, std::uint32_t offset) const {
  if (leaf == endpoint_leaf && leaf < leaves.size() && offset == endpoint_offset) {
    return static_cast<std::uint32_t>(size - 1);
  }
  return read_pa_field(leaves[leaf].pa.data(), offset, leaves[leaf].pa_bits);
}

inline std::uint32_t UnifiedSequence::pa_at(std::uint64_t p) const {
  const Location at = locate(p);
  return pa_value(at.leaf, at.offset);
}

inline std::uint32_t UnifiedSequence::code_at(const Leaf& leaf, std::uint32_t offset) const {
  return leaf_code(leaf, code_width, offset);
}

inline std::uint64_t UnifiedSequence::read_bits(const std::uint8_t* bytes, std::uint64_t bit, std::uint32_t count) {
  std::uint64_t word;
  std::memcpy(&word, bytes + (bit >> 3), sizeof(word));
  return (word >> (bit & 7)) & ((std::uint64_t{1} << count) - 1);
}

inline void UnifiedSequence::write_bits(std::uint8_t* bytes, std::uint64_t bit, std::uint32_t count,
                                        std::uint64_t value) {
  std::uint64_t word;
  std::memcpy(&word, bytes + (bit >> 3), sizeof(word));
  const std::uint64_t mask = ((std::uint64_t{1} << count) - 1) << (bit & 7);
  word = (word & ~mask) | ((value << (bit & 7)) & mask);
  std::memcpy(bytes + (bit >> 3), &word, sizeof(word));
}

inline std::uint32_t UnifiedSequence::read_pa_field(const std::uint8_t* pa, std::uint32_t index,
                                                    std::uint32_t bits) {
  return static_cast<std::uint32_t>(read_bits(pa, static_cast<std::uint64_t>(index) * bits, bits));
}

inline void UnifiedSequence::write_pa_field(std::uint8_t* pa, std::uint32_t index, std::uint32_t bits,
                                            std::uint32_t value) {
  write_bits(pa, static_cast<std::uint64_t>(index) * bits, bits, value);
}

}  // namespace rlbwt
}  // namespace lumo
