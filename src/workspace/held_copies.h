#pragma once

// The review copies of a preparation run, held in memory until the run writes them. A run may
// hold hundreds of megabytes; they go into a few large blocks backed by huge pages, because
// fresh memory taken 4 KiB at a time costs one page fault per page.
//
//   HeldCopies held;
//   held.add("piece-0001.txt", bytes);
//   for (const auto& [name, copy] : held.all()) { write(name, copy); }

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardelin {

class HeldCopies {
 public:
  // Keeps a copy of `bytes` under `name`, after those already held.
  void add(std::string name, std::string_view bytes);
  // The copies in the order they were added; valid as long as this object.
  const std::vector<std::pair<std::string, std::string_view>>& all() const { return m_copies; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t used = 0;
  };
  std::vector<Block> m_blocks;
  std::vector<std::pair<std::string, std::string_view>> m_copies;
};

}  // namespace vardelin
