#include "candidate/buffer_overlap.hpp"

#include <cstddef>
#include <stdexcept>

namespace lumo {
namespace {

// Whether `extent` shares a byte with any of `others`: one pass without branches, since
// this runs on every step against every array of the state.
bool meets_any(const ByteExtent& extent, std::span<const ByteExtent> others) {
  bool met = false;
  for (const ByteExtent& other : others) {
    met |= (extent.begin < other.end) & (other.begin < extent.end) & (other.begin < other.end);
  }
  return met && !extent.empty();
}

}  // namespace

void validate_disjoint(std::span<const ByteExtent> buffers, std::span<const ByteExtent> storage) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    if (meets_any(buffers[i], buffers.subspan(i + 1))) {
      throw std::invalid_argument("tokens and output buffers must not overlap");
    }
  }
  for (const ByteExtent& buffer : buffers) {
    if (meets_any(buffer, storage)) {
      throw std::invalid_argument("tokens and output buffers must not overlap candidate state storage");
    }
  }
}

}  // namespace lumo
