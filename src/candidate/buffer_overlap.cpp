#include "candidate/buffer_overlap.hpp"

#include <cstddef>
#include <stdexcept>

namespace lumo {

void validate_disjoint(std::span<const ByteExtent> buffers, std::span<const ByteExtent> storage) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    for (std::size_t j = i + 1; j < buffers.size(); ++j) {
      if (buffers[i].intersects(buffers[j])) {
        throw std::invalid_argument("tokens and output buffers must not overlap");
      }
    }
  }
  for (const ByteExtent& buffer : buffers) {
    for (const ByteExtent& array : storage) {
      if (buffer.intersects(array)) {
        throw std::invalid_argument(
            "tokens and output buffers must not overlap candidate state storage");
      }
    }
  }
}

}  // namespace lumo
