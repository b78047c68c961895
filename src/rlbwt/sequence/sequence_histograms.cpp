#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "rlbwt/prefetch.hpp"
#include "rlbwt/sequence/unified_sequence.hpp"

namespace lumo {
namespace rlbwt {

namespace {

constexpr const char* kStorageOverflow = "native RLBWT storage size overflow";

std::uint32_t code_bytes(std::uint32_t width) { return std::max<std::uint32_t>(1, width); }
std::uint32_t entry_bytes(std::uint32_t width) { return code_bytes(width) + 4; }

// The code of an entry whose codes are W bytes wide, W known at compile time.
template <std::uint32_t W>
std::uint32_t entry_code_of(const std::uint8_t* entry) {
  if constexpr (W == 1) {
    return entry[0];
  } else if constexpr (W == 2) {
    return static_cast<std::uint32_t>(entry[0]) | static_cast<std::uint32_t>(entry[1]) << 8;
  } else {
    std::uint32_t code;
    std::memcpy(&code, entry, 4);
    return code;
  }
}

std::uint32_t entry_code(const std::uint8_t* entry, std::uint32_t w) {
  if (w == 1) return entry_code_of<1>(entry);
  if (w == 2) return entry_code_of<2>(entry);
  return entry_code_of<4>(entry);
}

std::uint32_t entry_count(const std::uint8_t* entry, std::uint32_t w) {
  std::uint32_t count;
  std::memcpy(&count, entry + w, 4);
  return count;
}

void write_entry(std::uint8_t* entry, std::uint32_t w, std::uint32_t code, std::uint32_t count) {
  for (std::uint32_t b = 0; b < w; ++b) entry[b] = static_cast<std::uint8_t>(code >> (8 * b));
  std::memcpy(entry + w, &count, 4);
}

std::uint64_t checked_bytes(std::uint64_t entries, std::uint32_t es) {
  if (entries > std::numeric_limits<std::uint64_t>::max() / es) throw std::overflow_error(kStorageOverflow);
  return entries * es;
}

// Narrows [lo, hi], which holds the index of the first entry whose code is not below
// `code`, by a probe of entry `at`, whose code is `probed`. Codes are distinct and
// ascending, so gaps(i) = code(i) - i (the codes missing below entry i) never decreases:
// besides its side, a probe bounds the answer from the other side by its gaps. A probe
// where a gap-free histogram would hold `code` thus either finds it or leaves a window
// as wide as the gaps below it, and a probe in a dense stretch closes most of the window.
void narrow_by_probe(std::uint64_t& lo, std::uint64_t& hi, std::uint32_t code, std::uint64_t at,
                     std::uint32_t probed) {
  // A probe outside the window (a later one of a round, after an earlier one narrowed
  // it) is skipped: inside, the window keeps lo <= hi whatever the entries hold.
  if (at < lo || at >= hi) return;
  const std::uint64_t gaps = probed - at;
  if (probed < code) {
    lo = std::max(lo, at + 1);
    hi = std::min<std::uint64_t>(hi, code - gaps);  // the entry before the answer lies below `code`
  } else {
    hi = std::min(hi, at);
    lo = std::max<std::uint64_t>(lo, code > gaps ? code - gaps : 0);  // the answer is not below `code`
  }
}

// Index of the first entry whose code is not below `code`; the first probe is where a
// gap-free histogram would hold it.
std::uint64_t lower_bound_entry(const RowVector<std::uint8_t>& h, std::uint32_t code, std::uint32_t w) {
  const std::uint32_t es = w + 4;
  std::uint64_t lo = 0;
  std::uint64_t hi = h.size() / es;
  if (hi == 0) return 0;
  std::uint64_t at = std::min<std::uint64_t>(code, hi - 1);
  while (true) {
    narrow_by_probe(lo, hi, code, at, entry_code(h.data() + at * es, w));
    if (lo >= hi) return lo;
    at = (lo + hi) / 2;
  }
}

// The counts of codes in several sorted-entry histograms of code width W, each search
// on behalf of one owner (a rank being counted, with its code), weighted by +1, -1 or 0
// and summed into the owner's total modulo 2^32 (a search of weight 0 only brings its
// lines into the cache for a later update). Each search starts as lower_bound_entry
// does, then they advance in lockstep, a round of probes of each with every probe's
// line requested before any is read, so their cache misses overlap, those of several
// owners' searches included.
template <std::uint32_t W, std::uint64_t Parts>
class LockstepCounts {
 public:
  static constexpr std::uint32_t kCapacity = 384;
  static constexpr std::uint32_t kPlus = 1;
  static constexpr std::uint32_t kMinus = 0xFFFFFFFFu;  // -1 modulo 2^32

  // The places found in the histograms of hinted nodes go to `hints`, as many as fit.
  // Every field is set by whoever starts the rank (a group's array is made per step).
  struct Owner {
    std::uint32_t code;
    std::uint32_t total;
    const std::uint32_t* row_total;  // the code's count in the whole row, when the caller knows it
    UnifiedSequence::HistogramHint* hints;
    std::uint32_t* hint_count;
    std::uint32_t hint_capacity;
    std::uint32_t last_search;  // index of the owner's last unresolved search, or kNoId
  };

  bool full() const { return used_ == kCapacity; }

  void add(Owner& owner, const RowVector<std::uint8_t>& h, std::uint32_t weight, std::uint32_t hinted = kNoId) {
    owner.last_search = used_;
    Search& s = searches_[used_++];
    s.data = h.data();
    s.entries = h.size() / kEntry;
    s.weight = weight;
    s.hinted = hinted;
    s.code = owner.code;
    s.owner = &owner;
    if (s.entries != 0) prefetch_line(s.data + probe(s) * kEntry);
  }

  // Gives the owner's last lookup weight 0 when it subtracts `h`; false when there is none.
  bool cancel_last(const Owner& owner, const RowVector<std::uint8_t>& h) {
    if (owner.last_search >= used_) return false;
    Search& s = searches_[owner.last_search];
    if (s.owner != &owner || s.weight != kMinus || s.data != h.data() || s.entries != h.size() / kEntry) {
      return false;
    }
    s.weight = 0;
    return true;
  }

  void resolve() {
    // Rounds visit only the searches still open: the slowest search sets the number
    // of rounds, and most close after the first probe.
    std::uint32_t open = 0;
    for (std::uint32_t i = 0; i < used_; ++i) {
      start(searches_[i]);
      if (searches_[i].hi - searches_[i].lo > kScan) open_[open++] = static_cast<std::uint16_t>(i);
    }
    while (open != 0) {
      for (std::uint32_t j = 0; j < open; ++j) {
        const Search& s = searches_[open_[j]];
        for (std::uint64_t part = 1; part < kParts; ++part) prefetch_line(s.data + cut(s, part) * kEntry);
      }
      std::uint32_t still = 0;
      for (std::uint32_t j = 0; j < open; ++j) {
        Search& s = searches_[open_[j]];
        narrow(s);
        if (s.hi - s.lo > kScan) open_[still++] = open_[j];
      }
      open = still;
    }
    // Every remaining window's lines are requested before any is read through.
    for (std::uint32_t i = 0; i < used_; ++i) {
      const Search& s = searches_[i];
      if (s.lo >= s.hi) continue;
      // Each line from the first entry's to the line of the last entry's code.
      request_lines<false>(s, s.lo * kEntry, s.hi * kEntry + W - 1);
    }
    for (std::uint32_t i = 0; i < used_; ++i) {
      Search& s = searches_[i];
      scan(s);
      Owner& owner = *s.owner;
      owner.last_search = kNoId;
      const bool found = s.lo < s.entries && code_at(s, s.lo) == s.code;
      if (s.hinted != kNoId) {
        if (*owner.hint_count < owner.hint_capacity) {
          owner.hints[(*owner.hint_count)++] = {s.hinted, static_cast<std::uint32_t>(s.lo)};
        }
        // The step counts the code in every hinted histogram: where it is missing, the
        // entries from its place on shift by one, so their lines are requested now.
        if (!found && s.lo < s.entries) request_lines<true>(s, s.lo * kEntry, s.entries * kEntry - 1);
      }
      if (!found) continue;
      owner.total += s.weight * entry_count(s.data + s.lo * kEntry, W);
    }
    used_ = 0;
  }

 private:
  static constexpr std::uint64_t kEntry = W + 4;

  // The answer lies in [lo, hi]; lo == hi once found.
  struct Search {
    const std::uint8_t* data;
    std::uint64_t entries;
    std::uint64_t lo;
    std::uint64_t hi;
    std::uint32_t weight;
    std::uint32_t hinted;
    std::uint32_t code;
    Owner* owner;
  };

  // A round probes an open window at kParts - 1 points and narrows it by each probe's
  // side and gaps (see rank_prefixes_with for the choice).
  static constexpr std::uint64_t kParts = Parts;
  // A window this small lies in a few adjacent lines: read through, not probed in rounds.
  static constexpr std::uint64_t kScan = 24;

  // Requests the lines holding bytes [from, last] of a search's entries, for reading
  // or writing; the addresses stay inside the entries.
  template <bool Write>
  static void request_lines(const Search& s, std::uint64_t from, std::uint64_t last) {
    for (std::uint64_t at = from; at < last; at += 64) prefetch_line<Write>(s.data + at);
    prefetch_line<Write>(s.data + last);
  }

  static std::uint32_t code_at(const Search& s, std::uint64_t index) {
    return entry_code_of<W>(s.data + index * kEntry);
  }

  // Below s.hi for an open window, so every probe reads an entry.
  static std::uint64_t cut(const Search& s, std::uint64_t part) { return s.lo + (s.hi - s.lo) * part / kParts; }

  static void narrow(Search& s) {
    std::array<std::uint64_t, kParts - 1> cuts;
    for (std::uint64_t part = 1; part < kParts; ++part) cuts[part - 1] = cut(s, part);
    for (const std::uint64_t at : cuts) narrow_by_probe(s.lo, s.hi, s.code, at, code_at(s, at));
  }

  // Closes a window of at most kScan entries: the first code not below the target,
  // found by halving without branches (the window's lines are in cache by now, and
  // where a scan would stop is unpredictable).
  static void scan(Search& s) {
    std::uint64_t base = s.lo;
    std::uint64_t n = s.hi - s.lo;  // the answer lies in [base, base + n]
    while (n > 1) {
      const std::uint64_t half = n / 2;
      base = code_at(s, base + half - 1) < s.code ? base + half : base;
      n -= half;
    }
    if (n == 1) base += code_at(s, base) < s.code;
    s.lo = s.hi = base;
  }

  static std::uint64_t probe(const Search& s) { return std::min<std::uint64_t>(s.code, s.entries - 1); }

  static void start(Search& s) {
    s.lo = 0;
    s.hi = s.entries;
    if (s.entries == 0) return;
    const std::uint64_t at = probe(s);
    narrow_by_probe(s.lo, s.hi, s.code, at, code_at(s, at));
  }

  std::uint32_t used_ = 0;
  Search searches_[kCapacity];
  std::uint16_t open_[kCapacity];
};

struct NarrowLookup {
  const Leaf* leaf;
  std::uint32_t weight;
};

std::uint32_t narrow_index(const Leaf& leaf, std::uint32_t code) {
  std::uint32_t index = 0;
  for (std::uint32_t word = 0; word < code / 64; ++word) index += std::popcount(leaf.symbol_bits[word]);
  const std::uint64_t below = (std::uint64_t{1} << (code % 64)) - 1;
  return index + std::popcount(leaf.symbol_bits[code / 64] & below);
}

bool narrow_present(const Leaf& leaf, std::uint32_t code) {
  return code < 256 && ((leaf.symbol_bits[code / 64] >> (code % 64)) & 1);
}

std::uint32_t narrow_count(const Leaf& leaf, std::uint32_t code) {
  if (!narrow_present(leaf, code)) return 0;
  const std::uint8_t counter = leaf.symbol_counts[narrow_index(leaf, code)];
  if (counter != 0) return counter;
  for (std::uint32_t i = 0, n = narrow_overflow_entries(leaf); i < n; ++i) {
    const std::uint32_t entry = narrow_overflow_entry(leaf, i);
    if ((entry & 0xFF) == code) return 256 + (entry >> 8);
  }
  return 256;
}

// Grows a byte array's capacity by the doubling rule before it gains `extra` bytes.
void grow_for(RowVector<std::uint8_t>& bytes, std::size_t extra) {
  const std::size_t needed = bytes.size() + extra;
  if (needed > bytes.capacity()) bytes.reserve(std::max(2 * bytes.capacity(), needed));
}

// The (code, count) entries of a narrow leaf as a sorted-entry array at width w.
std::uint32_t narrow_entries(const Leaf& leaf, std::uint32_t w, std::uint8_t* out) {
  std::uint32_t entries = 0;
  for (std::uint32_t word = 0; word < 4; ++word) {
    std::uint64_t bits = leaf.symbol_bits[word];
    while (bits) {
      const std::uint32_t code = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
      write_entry(out + static_cast<std::size_t>(entries) * (w + 4), w, code, narrow_count(leaf, code));
      ++entries;
    }
  }
  return entries;
}

// Adds a sorted run of entries into `h` by merging from the back, so the cost
// is linear and nothing moves twice; uses the reserved capacity.
void merge_sorted_entries(RowVector<std::uint8_t>& h, const std::uint8_t* src, std::uint64_t src_entries,
                          std::uint32_t w) {
  const std::uint32_t es = w + 4;
  const std::uint64_t old_entries = h.size() / es;
  std::uint64_t fresh = 0;
  for (std::uint64_t i = 0, j = 0; j < src_entries; ++j) {
    const std::uint32_t code = entry_code(src + j * es, w);
    while (i < old_entries && entry_code(h.data() + i * es, w) < code) ++i;
    if (i == old_entries || entry_code(h.data() + i * es, w) != code) ++fresh;
  }
  grow_for(h, fresh * es);
  h.resize((old_entries + fresh) * es);
  std::uint8_t* d = h.data();
  std::uint64_t i = old_entries;
  std::uint64_t j = src_entries;
  std::uint64_t out = old_entries + fresh;
  while (j > 0) {
    const std::uint32_t code = entry_code(src + (j - 1) * es, w);
    const std::uint32_t own = i > 0 ? entry_code(d + (i - 1) * es, w) : 0;
    if (i > 0 && own > code) {
      std::memmove(d + (--out) * es, d + (--i) * es, es);
    } else if (i > 0 && own == code) {
      --i;
      --j;
      write_entry(d + (--out) * es, w, code, entry_count(d + i * es, w) + entry_count(src + j * es, w));
    } else {
      --j;
      std::memcpy(d + (--out) * es, src + j * es, es);
    }
  }
}

}  // namespace

std::uint64_t UnifiedSequence::histogram_entries(const Histogram& histogram, std::uint32_t width) {
  return histogram.size() / entry_bytes(width);
}

std::uint64_t UnifiedSequence::children_distinct_codes(const Node& node, std::uint32_t from,
                                                      std::uint32_t extra) const {
  const std::uint32_t w = code_bytes(code_width);
  std::vector<std::uint32_t> codes{extra};
  auto take = [&](const Histogram& h) {
    for (std::size_t at = 0; at + w + 4 <= h.size(); at += w + 4) codes.push_back(entry_code(h.data() + at, w));
  };
  for (std::uint32_t i = from; i < node.child_count; ++i) {
    const std::uint32_t child = node.children[i];
    if (!node.leaf_children) {
      take(nodes[child].histogram);
      continue;
    }
    const Leaf& leaf = leaves[child];
    if (leaf.wide_histogram) {
      take(leaf.histogram);
      continue;
    }
    for (std::uint32_t word = 0; word < 4; ++word) {
      for (std::uint64_t bits = leaf.symbol_bits[word]; bits != 0; bits &= bits - 1) {
        codes.push_back(word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)));
      }
    }
  }
  std::sort(codes.begin(), codes.end());
  return static_cast<std::uint64_t>(std::unique(codes.begin(), codes.end()) - codes.begin());
}

std::uint64_t UnifiedSequence::histogram_capacity_entries(const Histogram& histogram, std::uint32_t width) {
  return histogram.capacity() / entry_bytes(width);
}

std::uint32_t UnifiedSequence::histogram_count(const Histogram& histogram, std::uint32_t code, std::uint32_t width) {
  const std::uint32_t w = code_bytes(width);
  const std::uint64_t index = lower_bound_entry(histogram, code, w);
  if (index >= histogram.size() / (w + 4)) return 0;
  const std::uint8_t* entry = histogram.data() + index * (w + 4);
  return entry_code(entry, w) == code ? entry_count(entry, w) : 0;
}

std::uint32_t UnifiedSequence::leaf_histogram_count(const Leaf& leaf, std::uint32_t code, std::uint32_t width) {
  return leaf.wide_histogram ? histogram_count(leaf.histogram, code, width) : narrow_count(leaf, code);
}

std::uint32_t UnifiedSequence::leaf_distinct_codes(const Leaf& leaf, std::uint32_t width) {
  if (leaf.wide_histogram) return static_cast<std::uint32_t>(histogram_entries(leaf.histogram, width));
  return narrow_present_codes(leaf);
}

void UnifiedSequence::histogram_insert(Histogram& histogram, std::uint64_t index, std::uint32_t code,
                                       std::uint32_t count, std::uint32_t width) {
  const std::uint32_t w = code_bytes(width);
  const std::uint32_t es = w + 4;
  grow_for(histogram, es);
  const std::size_t tail = histogram.size() - index * es;
  histogram.resize(histogram.size() + es);
  std::uint8_t* at = histogram.data() + index * es;
  std::memmove(at + es, at, tail);
  write_entry(at, w, code, count);
}

void UnifiedSequence::histogram_add(Histogram& histogram, std::uint32_t code, std::uint32_t count,
                                    std::uint32_t width) {
  histogram_add_at(histogram, lower_bound_entry(histogram, code, code_bytes(width)), code, count, width);
}

void UnifiedSequence::histogram_add_at(Histogram& histogram, std::uint64_t index, std::uint32_t code,
                                       std::uint32_t count, std::uint32_t width) {
  const std::uint32_t w = code_bytes(width);
  std::uint8_t* entry = histogram.data() + index * (w + 4);
  if (index < histogram.size() / (w + 4) && entry_code(entry, w) == code) {
    write_entry(entry, w, code, entry_count(entry, w) + count);
    return;
  }
  histogram_insert(histogram, index, code, count, width);
}

void UnifiedSequence::histogram_reserve(Histogram& histogram, std::uint64_t entries, std::uint32_t width) {
  const std::uint64_t bytes = checked_bytes(entries, entry_bytes(width));
  if (histogram.capacity() < bytes) histogram.reserve(bytes);
}

// Sorting the codes once costs less than an insertion into the sorted entries per
// position, which is what a split's two new leaves would otherwise take.
void UnifiedSequence::rebuild_wide_leaf_histogram(Leaf& leaf, std::uint32_t skip) const {
  std::uint32_t codes[kMaxLeafCapacity];
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < leaf.size; ++i) {
    if (i != skip) codes[n++] = code_at(leaf, i);
  }
  std::sort(codes, codes + n);
  const std::uint32_t w = code_bytes(code_width);
  std::uint32_t distinct = 0;
  for (std::uint32_t i = 0; i < n; ++i) distinct += i == 0 || codes[i] != codes[i - 1];
  leaf.histogram.resize(static_cast<std::size_t>(distinct) * (w + 4));
  leaf.symbol_bits = {};
  std::uint8_t* out = leaf.histogram.data();
  for (std::uint32_t i = 0; i < n;) {
    std::uint32_t j = i + 1;
    while (j < n && codes[j] == codes[i]) ++j;
    write_entry(out, w, codes[i], j - i);
    note_wide_code(leaf, codes[i]);
    out += w + 4;
    i = j;
  }
}

void UnifiedSequence::increment_leaf_histogram(Leaf& leaf, std::uint32_t code, std::uint32_t width) {
  if (leaf.wide_histogram) {
    histogram_add(leaf.histogram, code, 1, width);
    note_wide_code(leaf, code);
    return;
  }
  const std::uint32_t index = narrow_index(leaf, code);
  if (!narrow_present(leaf, code)) {
    grow_for(leaf.symbol_counts, 1);
    leaf.symbol_counts.insert(leaf.symbol_counts.begin() + index, std::uint8_t{1});
    leaf.symbol_bits[code / 64] |= std::uint64_t{1} << (code % 64);
    return;
  }
  std::uint8_t& counter = leaf.symbol_counts[index];
  if (counter != 0) {
    ++counter;  // 255 wraps to 0, which reads as 256
    return;
  }
  for (std::uint32_t i = 0, n = narrow_overflow_entries(leaf); i < n; ++i) {
    const std::uint32_t entry = narrow_overflow_entry(leaf, i);
    if ((entry & 0xFF) != code) continue;
    const std::uint32_t counted = entry + 0x100;
    std::memcpy(leaf.symbol_counts.data() + narrow_overflow_offset(leaf, i), &counted, 4);
    return;
  }
  const std::uint32_t entry = code | 0x100;
  grow_for(leaf.symbol_counts, 4);
  leaf.symbol_counts.resize(leaf.symbol_counts.size() + 4);
  std::memcpy(leaf.symbol_counts.data() + leaf.symbol_counts.size() - 4, &entry, 4);
}

void UnifiedSequence::increment_histogram_up(std::uint32_t node, std::uint32_t code) {
  while (node != kNone && keeps_histogram(node)) {
    Histogram& histogram = nodes[node].histogram;
    histogram_add_at(histogram, hinted_entry_index(node, histogram, code), code, 1, code_width);
    node = nodes[node].parent;
  }
}

namespace {

// Column `child` of rows[code - first] takes the counts of the entries of a sorted-entry
// histogram whose codes lie in [first, end).
void copy_code_counts(const RowVector<std::uint8_t>& histogram, std::uint32_t first, std::uint32_t end,
                      std::uint32_t w, UnifiedSequence::CodeCountRow* rows, std::uint32_t child) {
  for (std::uint64_t at = lower_bound_entry(histogram, first, w) * (w + 4); at < histogram.size(); at += w + 4) {
    const std::uint32_t code = entry_code(histogram.data() + at, w);
    if (code >= end) break;
    rows[code - first][child] = static_cast<std::uint16_t>(entry_count(histogram.data() + at, w));
  }
}

}  // namespace

void UnifiedSequence::refresh_code_counts(std::uint32_t id) {
  Node& node = nodes[id];
  node.tables_codes = node.leaf_children || (node.child_count != 0 && nodes[node.children[0]].leaf_children);
  node.code_counts = {};
  if (!node.tables_codes) return;
  const std::uint32_t w = code_bytes(code_width);
  for (std::uint32_t i = 0; i < node.child_count; ++i) {
    const std::uint32_t child = node.children[i];
    if (!node.leaf_children) {
      const Node& inner = nodes[child];
      for (std::uint32_t code = 0; code < kTabledCodes; ++code) {
        std::uint32_t sum = 0;
        for (const std::uint16_t count : inner.code_counts[code]) sum += count;
        node.code_counts[code][i] = static_cast<std::uint16_t>(sum);
      }
      continue;
    }
    const Leaf& leaf = leaves[child];
    if (!leaf.wide_histogram) {
      for (std::uint32_t code = 0; code < kTabledCodes; ++code) {
        node.code_counts[code][i] = static_cast<std::uint16_t>(narrow_count(leaf, code));
      }
      continue;
    }
    copy_code_counts(leaf.histogram, 0, kTabledCodes, w, node.code_counts.data(), i);
  }
  if (!node.leaf_children) refresh_more_code_counts(id);
}

void UnifiedSequence::refresh_more_code_counts(std::uint32_t id) {
  Node& node = nodes[id];
  if (node.more_code_counts_at == kNoId) {
    // Never an allocation here: a node made in a commit takes the rows its preparation
    // reserved, and a node without room answers by searches as before.
    const std::uint32_t rows = more_code_rows_for(code_width);
    if (rows == 0 || more_code_counts.capacity() - more_code_counts.size() < rows) return;
    node.more_code_counts_at = static_cast<std::uint32_t>(more_code_counts.size());
    node.more_code_rows = static_cast<std::uint16_t>(rows);
    more_code_counts.resize(more_code_counts.size() + rows);
  }
  CodeCountRow* counts = more_code_counts.data() + node.more_code_counts_at;
  std::fill_n(counts, node.more_code_rows, CodeCountRow{});
  const std::uint32_t w = code_bytes(code_width);
  const std::uint32_t end = kTabledCodes + node.more_code_rows;
  for (std::uint32_t i = 0; i < node.child_count; ++i) {
    copy_code_counts(nodes[node.children[i]].histogram, kTabledCodes, end, w, counts, i);
  }
}

void UnifiedSequence::increment_code_counts_up(std::uint32_t leaf, std::uint32_t code) {
  std::uint32_t slot = leaves[leaf].slot;
  for (std::uint32_t id = leaves[leaf].parent; id != kNone && nodes[id].tables_codes; id = nodes[id].parent) {
    CodeCountRow* row = code_count_row(nodes[id], code);
    if (row != nullptr) ++(*row)[slot];
    slot = nodes[id].slot;
  }
}

void UnifiedSequence::increment_endpoint_leaf_histogram(std::uint32_t leaf, std::uint32_t code) {
  Leaf& endpoint = leaves[leaf];
  if (!endpoint.wide_histogram) return increment_leaf_histogram(endpoint, code, code_width);
  histogram_add_at(endpoint.histogram, hinted_entry_index(kLeafHint | leaf, endpoint.histogram, code), code, 1,
                   code_width);
  note_wide_code(endpoint, code);
}

std::uint64_t UnifiedSequence::hinted_entry_index(std::uint32_t hinted, const Histogram& histogram,
                                                  std::uint32_t code) const {
  const std::uint32_t w = code_bytes(code_width);
  for (std::uint32_t i = 0; code == histogram_hint_code && i < histogram_hint_count; ++i) {
    if (histogram_hints[i].node != hinted) continue;
    // The code's place: every entry before it is below the code, the one at it is not.
    const std::uint64_t entries = histogram.size() / (w + 4);
    const std::uint64_t index = histogram_hints[i].index;
    const bool after_smaller =
        index <= entries && (index == 0 || entry_code(histogram.data() + (index - 1) * (w + 4), w) < code);
    if (after_smaller && (index == entries || entry_code(histogram.data() + index * (w + 4), w) >= code)) return index;
    break;
  }
  return lower_bound_entry(histogram, code, w);
}

void UnifiedSequence::merge_leaf_histogram(Histogram& histogram, const Leaf& leaf, std::uint32_t width) {
  const std::uint32_t w = code_bytes(width);
  if (leaf.wide_histogram) {
    merge_sorted_entries(histogram, leaf.histogram.data(), leaf.histogram.size() / (w + 4), w);
    return;
  }
  std::uint8_t entries[256 * 8];
  const std::uint32_t count = narrow_entries(leaf, w, entries);
  merge_sorted_entries(histogram, entries, count, w);
}

void UnifiedSequence::merge_node_histogram(Histogram& histogram, const Histogram& child) const {
  const std::uint32_t w = code_bytes(code_width);
  merge_sorted_entries(histogram, child.data(), child.size() / (w + 4), w);
}

void UnifiedSequence::prefetch_child_histogram(const Node& node, std::uint32_t index) const {
  const std::uint32_t child = node.children[index];
  if (node.leaf_children) {
    prefetch_line(&leaves[child].symbol_bits);
    prefetch_line(&leaves[child].histogram);
  } else {
    prefetch_line(&nodes[child].histogram);
  }
}

std::uint32_t UnifiedSequence::rank_prefix(std::uint64_t n, std::uint32_t code, const std::uint32_t* total) const {
  const UnifiedSequence* self = this;
  std::uint32_t rank = 0;
  rank_prefixes(&self, &n, &code, &rank, 1, total);
  return rank;
}

void UnifiedSequence::rank_prefixes(const UnifiedSequence* const* rows, const std::uint64_t* n,
                                    const std::uint32_t* codes, std::uint32_t* ranks, std::uint32_t count,
                                    const std::uint32_t* totals) {
  for (std::uint32_t first = 0; first < count;) {
    // A run of rows with one code width, at most kRankRows, is counted together.
    const std::uint32_t width = rows[first]->code_width;
    std::uint32_t end = first + 1;
    while (end < count && end - first < kRankRows && rows[end]->code_width == width) ++end;
    const std::uint32_t run = end - first;
    const std::uint32_t* run_totals = totals != nullptr ? totals + first : nullptr;
    switch (width) {
      case 4: rank_prefixes_with<4>(rows + first, n + first, codes + first, run_totals, ranks + first, run); break;
      case 2: rank_prefixes_with<2>(rows + first, n + first, codes + first, run_totals, ranks + first, run); break;
      default: rank_prefixes_with<1>(rows + first, n + first, codes + first, run_totals, ranks + first, run);
    }
    first = end;
  }
}

// One rank's descent, a level at a time: where it stands (once done, the endpoint's
// leaf and the offset in it), and the narrow leaf histograms it still has to read.
// Every field is set by rank_walk_start.
struct UnifiedSequence::RankWalk {
  std::uint64_t n;
  std::uint32_t id;
  std::uint32_t d;
  bool at_root;
  bool from_right;
  bool whole_pending;  // the last lookup subtracts the current node's count
  bool done;
  bool from_end;
  bool tabled;  // the node keeps the code's counts per child: no sibling is searched
  std::array<NarrowLookup, kNodeFanout> narrow;
  std::uint32_t narrow_used;
};

template <std::uint32_t W>
void UnifiedSequence::rank_prefixes_with(const UnifiedSequence* const* rows, const std::uint64_t* n,
                                         const std::uint32_t* codes, const std::uint32_t* totals,
                                         std::uint32_t* ranks, std::uint32_t count) {
  // One row's searches wait for each round, so they probe three quarter points per
  // round (half the rounds of halving). Several rows' searches share the rounds, which
  // then overlap anyway, and fewer lines per round win: halving (measured faster).
  if (count == 1) return rank_together<LockstepCounts<W, 4>>(rows, n, codes, totals, ranks, count);
  rank_together<LockstepCounts<W, 2>>(rows, n, codes, totals, ranks, count);
}

template <class Counts>
void UnifiedSequence::rank_together(const UnifiedSequence* const* rows, const std::uint64_t* n,
                                    const std::uint32_t* codes, const std::uint32_t* totals, std::uint32_t* ranks,
                                    std::uint32_t count) {
  Counts counts;
  std::array<typename Counts::Owner, kRankRows> owners;
  std::array<RankWalk, kRankRows> walks;
  for (std::uint32_t i = 0; i < count; ++i) {
    const UnifiedSequence& row = *rows[i];
    owners[i].code = codes[i];
    owners[i].total = 0;
    owners[i].row_total = totals != nullptr ? totals + i : nullptr;
    owners[i].hints = row.histogram_hints.data();
    owners[i].hint_count = &row.histogram_hint_count;
    owners[i].hint_capacity = kHistogramHints;
    owners[i].last_search = kNoId;
    row.rank_walk_start(n[i], owners[i].code, walks[i]);
  }
  // The rows descend a level at a time, each pass over all of them: a row's records
  // requested in one pass are read in the next, so the rows' misses overlap.
  for (bool active = true; active;) {
    active = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!walks[i].done) rows[i]->rank_walk_choose(owners[i], walks[i]);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (walks[i].done) continue;
      rows[i]->rank_walk_count(counts, owners[i], walks[i]);
      active = active || !walks[i].done;
    }
  }
  counts.resolve();
  for (std::uint32_t i = 0; i < count; ++i) ranks[i] = rows[i]->rank_finish(walks[i], codes[i], owners[i].total);
}

// When the path child lies right of the middle, the children before it are counted as
// the node's own count minus the children from it onward; that takes fewer histogram
// lookups. The lookups of the whole path are gathered first and resolved together. The
// sum wraps in between and ends exact. The root keeps no histogram: its count of the
// code is the row's total, which only a caller that knows it supplies; without it the
// root's children are counted from the left.
void UnifiedSequence::rank_walk_start(std::uint64_t n, std::uint32_t code, RankWalk& walk) const {
  walk.n = n;
  walk.id = root;
  walk.at_root = true;
  walk.whole_pending = false;
  walk.done = root_is_leaf;
  walk.from_end = false;
  walk.tabled = false;
  walk.narrow_used = 0;
  if (root_is_leaf) return;
  histogram_hint_code = code;
  histogram_hint_count = 0;
  // The commit counts the code there (as in every node below that keeps the counts);
  // a root above parents of parents of leaves keeps none.
  if (code < kTabledCodes && nodes[root].tables_codes) prefetch_line(&nodes[root].code_counts[code]);
}

// Picks the path child at the walk's node and requests what counting its siblings reads.
template <class Owner>
void UnifiedSequence::rank_walk_choose(const Owner& owner, RankWalk& walk) const {
  const Node& node = nodes[walk.id];
  std::uint32_t d = 0;
  while (d + 1 < node.child_count && walk.n >= node.sizes[d]) walk.n -= node.sizes[d++];
  if (!node.leaf_children) {
    const Node& child = nodes[node.children[d]];
    prefetch_node_record(child);
    if (owner.code < kTabledCodes) prefetch_line(&child.code_counts[owner.code]);
  }
  walk.d = d;
  // Past the middle of the endpoint's leaf, its codes after the endpoint are
  // fewer to scan: the leaf's own count, minus those, gives the same prefix.
  walk.from_end = node.leaf_children && 2 * walk.n > leaves[node.children[d]].size;
  const std::uint32_t after = node.child_count - 1 - d;
  // Either side searches this node's histogram once (for its count or for the
  // update's place) and the path child's once, so the side with fewer other
  // children wins; the root's count is known only from the row's total.
  const bool own_known = !walk.at_root || owner.row_total != nullptr;
  walk.from_right = own_known && after < d;
  // The counts per child replace the other children's searches; for fewer than two
  // those searches (of lines often in cache in a short row) cost less than the row's line.
  const CodeCountRow* row = code_count_row(node, owner.code);
  // Rows past the record's own are known only now; the commit counts the code there too.
  if (row != nullptr && owner.code >= kTabledCodes) prefetch_line(row);
  walk.tabled = row != nullptr && (walk.from_right ? after : d) >= 2;
  if (walk.tabled) return;
  // The lookups are independent: start every child's load before the first.
  for (std::uint32_t i = walk.from_right ? d : 0; i < (walk.from_right ? node.child_count : d); ++i) {
    prefetch_child_histogram(node, i);
  }
}

// Counts the walk's node's children on the chosen side and steps to the path child.
template <class Counts>
void UnifiedSequence::rank_walk_count(Counts& counts, typename Counts::Owner& owner, RankWalk& walk) const {
  const std::uint32_t code = owner.code;
  auto look_up = [&](const Histogram& histogram, std::uint32_t weight, std::uint32_t path_node = kNone) {
    if (counts.full()) counts.resolve();
    counts.add(owner, histogram, weight, path_node);
  };
  // Narrow leaf histograms count directly, but each count is one more line (the
  // counter byte): it is requested as soon as the present-code set says where, and
  // read after the searches, so those misses overlap too.
  auto add = [&](const Node& node, std::uint32_t i, std::uint32_t weight, bool on_path = false) {
    const std::uint32_t child = node.children[i];
    if (!node.leaf_children) return look_up(nodes[child].histogram, weight, on_path ? child : kNone);
    const Leaf& leaf = leaves[child];
    // The endpoint's leaf is searched whatever its filter says: the step's update
    // of its histogram then finds the lines in cache.
    if (leaf.wide_histogram) {
      if (on_path) return look_up(leaf.histogram, weight, kLeafHint | child);
      if (wide_may_hold(leaf, code)) look_up(leaf.histogram, weight);
      return;
    }
    if (!narrow_present(leaf, code)) return;
    prefetch_line(leaf.symbol_counts.data() + narrow_index(leaf, code));
    walk.narrow[walk.narrow_used++] = {&leaf, weight};
  };
  // The step then counts `code` once more in every histogram on this path (the
  // endpoint's), so each path histogram is searched here, with weight 0 where
  // the count itself is not needed, and the update finds its lines in cache.
  const Node& node = nodes[walk.id];
  const std::uint32_t d = walk.d;
  if (walk.tabled) {
    const CodeCountRow& counts = *code_count_row(node, code);
    std::uint32_t before = 0;
    for (std::uint32_t i = 0; i < kNodeFanout; ++i) before += i < d ? counts[i] : 0;
    owner.total += before;
    // A pending lookup (the level above counting from the right takes this node's
    // count off, and this count is what it leaves out) already searches this histogram.
    if (!walk.whole_pending && !walk.at_root) look_up(node.histogram, 0, walk.id);
    if (node.leaf_children) {
      if (walk.from_end) owner.total += counts[d];
      add(node, d, 0, true);
    }
    walk.whole_pending = false;
  } else if (walk.from_right) {
    // Adding this node's count back cancels the one the level above took off.
    if (walk.at_root) {
      owner.total += *owner.row_total;
    } else if (!(walk.whole_pending && counts.cancel_last(owner, node.histogram))) {
      look_up(node.histogram, Counts::kPlus, walk.id);
    }
    for (std::uint32_t i = d + 1; i < node.child_count; ++i) add(node, i, Counts::kMinus);
    add(node, d, walk.from_end ? 0 : Counts::kMinus, true);
    walk.whole_pending = !node.leaf_children;
  } else {
    // A pending lookup already searches this node's histogram.
    if (!walk.whole_pending && !walk.at_root) look_up(node.histogram, 0, walk.id);
    for (std::uint32_t i = 0; i < d; ++i) add(node, i, Counts::kPlus);
    if (node.leaf_children) add(node, d, walk.from_end ? Counts::kPlus : 0, true);
    walk.whole_pending = false;
  }
  walk.at_root = false;
  walk.id = node.children[d];
  walk.done = node.leaf_children;
}

std::uint32_t UnifiedSequence::rank_finish(const RankWalk& walk, std::uint32_t code, std::uint32_t total) const {
  for (std::uint32_t i = 0; i < walk.narrow_used; ++i) {
    total += walk.narrow[i].weight * narrow_count(*walk.narrow[i].leaf, code);
  }
  const Leaf& leaf = leaves[walk.id];
  const auto offset = static_cast<std::uint32_t>(walk.n);
  if (!walk.from_end) return total + count_code(leaf, 0, offset, code);
  // The endpoint holds no symbol yet and no histogram counts it; it lies at or after n.
  std::uint32_t after = count_code(leaf, offset, leaf.size, code);
  if (walk.id == endpoint_leaf && endpoint_offset >= offset && endpoint_offset < leaf.size) {
    after -= code_at(leaf, endpoint_offset) == code;
  }
  return total - after;
}

std::uint32_t UnifiedSequence::count_code(const Leaf& leaf, std::uint32_t from, std::uint32_t to,
                                          std::uint32_t code) const {
  std::uint32_t matches = 0;
  switch (code_width) {
    case 4:
      for (std::uint32_t i = from; i < to; ++i) matches += leaf.codes32[i] == code;
      break;
    case 2:
      if (code > 0xFFFF) break;
      for (std::uint32_t i = from; i < to; ++i) matches += leaf.codes16[i] == code;
      break;
    case 1:
      if (code > 0xFF) break;
      for (std::uint32_t i = from; i < to; ++i) matches += leaf.codes8[i] == code;
      break;
    default: {
      if (code > 0xF) break;
      const std::uint8_t* bytes = leaf.codes4.data();
      for (std::uint32_t i = from; i < to; ++i) matches += ((bytes[i >> 1] >> ((i & 1) * 4)) & 0xF) == code;
    }
  }
  return matches;
}

UnifiedSequence::Histogram UnifiedSequence::repack_histogram(const Histogram& histogram, std::uint32_t old_width,
                                                             std::uint32_t new_width) {
  const std::uint32_t wo = code_bytes(old_width);
  const std::uint32_t wn = code_bytes(new_width);
  const std::uint64_t capacity_entries = histogram.capacity() / (wo + 4);
  const std::uint64_t entries = histogram.size() / (wo + 4);
  Histogram out;
  out.reserve(checked_bytes(capacity_entries, wn + 4));
  out.resize(entries * (wn + 4));
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint8_t* from = histogram.data() + i * (wo + 4);
    write_entry(out.data() + i * (wn + 4), wn, entry_code(from, wo), entry_count(from, wo));
  }
  return out;
}

UnifiedSequence::Histogram UnifiedSequence::repack_leaf_histogram(const Leaf& leaf, std::uint32_t old_width,
                                                                  std::uint32_t new_width) {
  if (leaf.wide_histogram) return repack_histogram(leaf.histogram, old_width, new_width);
  const std::uint32_t wn = code_bytes(new_width);
  const std::uint64_t present = leaf_distinct_codes(leaf, old_width);
  Histogram out;
  out.reserve(checked_bytes(std::max<std::uint64_t>(present, leaf.symbol_counts.capacity()), wn + 4));
  out.resize(present * (wn + 4));
  narrow_entries(leaf, wn, out.data());
  return out;
}

HistogramRepack UnifiedSequence::prepare_histograms(std::uint32_t width) const {
  HistogramRepack repack;
  repack.wide = width > 1;
  if (width >= 2) {
    repack.leaf_histograms.reserve(leaves.size());
    for (const Leaf& leaf : leaves) repack.leaf_histograms.push_back(repack_leaf_histogram(leaf, code_width, width));
  }
  repack.node_histograms.reserve(nodes.size());
  for (const Node& node : nodes) repack.node_histograms.push_back(repack_histogram(node.histogram, code_width, width));
  repack.pending_node_histograms.reserve(pending_nodes.size());
  for (const auto& node : pending_nodes) {
    repack.pending_node_histograms.push_back(repack_histogram(node->histogram, code_width, width));
  }
  if (repack.wide && pending_split_leaf) {
    repack.split_leaf_histogram = repack_leaf_histogram(*pending_split_leaf, code_width, width);
    repack.has_split_leaf_histogram = true;
  }
  if (repack.wide && pending_leaf) {
    repack.pending_leaf_histogram = repack_leaf_histogram(*pending_leaf, code_width, width);
    repack.has_pending_leaf_histogram = true;
  }
  return repack;
}

namespace {

// The narrow present-code set is exact, so it is already the wide histogram's filter.
void install_wide(Leaf& leaf, RowVector<std::uint8_t>& histogram) {
  leaf.histogram.swap(histogram);
  RowVector<std::uint8_t>().swap(leaf.symbol_counts);
  leaf.wide_histogram = true;
}

}  // namespace

void UnifiedSequence::commit_histograms(HistogramRepack repack) noexcept {
  if (repack.wide) {
    for (std::size_t i = 0; i < leaves.size() && i < repack.leaf_histograms.size(); ++i) {
      install_wide(leaves[i], repack.leaf_histograms[i]);
    }
  }
  for (std::size_t i = 0; i < nodes.size() && i < repack.node_histograms.size(); ++i) {
    nodes[i].histogram.swap(repack.node_histograms[i]);
  }
  for (std::size_t i = 0; i < pending_nodes.size() && i < repack.pending_node_histograms.size(); ++i) {
    pending_nodes[i]->histogram.swap(repack.pending_node_histograms[i]);
  }
  if (repack.has_split_leaf_histogram && pending_split_leaf) {
    install_wide(*pending_split_leaf, repack.split_leaf_histogram);
  }
  if (repack.has_pending_leaf_histogram && pending_leaf) install_wide(*pending_leaf, repack.pending_leaf_histogram);
}

}  // namespace rlbwt
}  // namespace lumo
