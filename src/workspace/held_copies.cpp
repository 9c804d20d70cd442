#include "workspace/held_copies.h"

#include <algorithm>
#include <cstring>

#include "common/large_text.h"

namespace vardelin {
namespace {

// Blocks double from the first size up to the largest, so a small run stays small.
constexpr size_t FIRST_BLOCK = size_t{1} << 20;
constexpr size_t LARGEST_BLOCK = size_t{16} << 20;

}  // namespace

void HeldCopies::add(std::string name, std::string_view bytes) {
  if (m_blocks.empty() || m_blocks.back().size - m_blocks.back().used < bytes.size()) {
    const size_t grown =
        m_blocks.empty() ? FIRST_BLOCK : std::min(2 * m_blocks.back().size, LARGEST_BLOCK);
    Block block;
    block.size = std::max(grown, bytes.size());
    // Not zeroed: every byte is written before it is read.
    block.data = std::make_unique_for_overwrite<char[]>(block.size);
    advise_huge_pages(block.data.get(), block.size);
    m_blocks.push_back(std::move(block));
  }
  Block& block = m_blocks.back();
  char* place = block.data.get() + block.used;
  if (!bytes.empty()) {
    std::memcpy(place, bytes.data(), bytes.size());
  }
  block.used += bytes.size();
  m_copies.emplace_back(std::move(name), std::string_view(place, bytes.size()));
}

}  // namespace vardelin
