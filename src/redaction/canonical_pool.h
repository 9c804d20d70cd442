#pragma once

// The canonical values met in one resolution, each distinct text with one small id.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vardelin {

// The canonical values of one resolution: the entities' own (shared, never copied) and the
// ones found in the text, each distinct text with one id. An open-addressing table keeps the
// many values of a long text without one allocation per lookup.
class CanonicalPool {
 public:
  explicit CanonicalPool(const std::vector<std::u32string>& fixed)
      : m_fixed(fixed), m_slots(1024, EMPTY) {}

  uint32_t intern(std::u32string value) {
    const size_t hash = std::hash<std::u32string_view>()(value);
    size_t slot = hash & (m_slots.size() - 1);
    while (m_slots[slot] != EMPTY) {
      const uint32_t own = m_slots[slot];
      if (m_hashes[own] == hash && m_own[own] == value) {
        return static_cast<uint32_t>(m_fixed.size() + own);
      }
      slot = (slot + 1) & (m_slots.size() - 1);
    }
    const auto own = static_cast<uint32_t>(m_own.size());
    m_slots[slot] = own;
    m_own.push_back(std::move(value));
    m_hashes.push_back(hash);
    if (2 * m_own.size() > m_slots.size()) {
      grow();
    }
    return static_cast<uint32_t>(m_fixed.size() + own);
  }

  const std::u32string& get(uint32_t id) const {
    return id < m_fixed.size() ? m_fixed[id] : m_own[id - m_fixed.size()];
  }

  // One more than the largest id given so far.
  size_t size() const { return m_fixed.size() + m_own.size(); }

 private:
  static constexpr uint32_t EMPTY = UINT32_MAX;

  void grow() {
    std::vector<uint32_t> slots(2 * m_slots.size(), EMPTY);
    for (uint32_t own = 0; own < m_own.size(); ++own) {
      size_t slot = m_hashes[own] & (slots.size() - 1);
      while (slots[slot] != EMPTY) {
        slot = (slot + 1) & (slots.size() - 1);
      }
      slots[slot] = own;
    }
    m_slots = std::move(slots);
  }

  const std::vector<std::u32string>& m_fixed;
  std::vector<uint32_t> m_slots;
  std::deque<std::u32string> m_own;
  std::vector<size_t> m_hashes;
};

}  // namespace vardelin
