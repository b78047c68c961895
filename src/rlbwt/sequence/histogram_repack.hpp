#pragma once

#include <cstdint>
#include <vector>

#include "rlbwt/huge_page_memory.hpp"

namespace lumo {
namespace rlbwt {

// Histograms rebuilt for a wider symbol code, prepared before a width commit
// so the commit itself only exchanges storage.
struct HistogramRepack {
  std::vector<RowVector<std::uint8_t>> leaf_histograms;  // only when the new width is 2 or 4
  std::vector<RowVector<std::uint8_t>> node_histograms;
  std::vector<RowVector<std::uint8_t>> pending_node_histograms;
  RowVector<std::uint8_t> split_leaf_histogram;
  RowVector<std::uint8_t> pending_leaf_histogram;
  bool has_split_leaf_histogram = false;
  bool has_pending_leaf_histogram = false;
  bool wide = false;

  HistogramRepack() = default;
  HistogramRepack(HistogramRepack&&) noexcept = default;
  HistogramRepack& operator=(HistogramRepack&&) noexcept = default;
  HistogramRepack(const HistogramRepack&) = delete;
  HistogramRepack& operator=(const HistogramRepack&) = delete;
};

}  // namespace rlbwt
}  // namespace lumo
