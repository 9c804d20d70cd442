#pragma once

// The object type behind vardelin::Json: nlohmann::ordered_map's behaviour (members kept in
// insertion order in one vector, same iterators, same results on every call), with a hash index
// from key to position beside the vector. ordered_map searches its keys one by one, which makes
// parsing an object quadratic in its member count; state files hold objects of tens of thousands
// of members (labels, aliases).
//
// The index holds positions, never pointers, so it survives the vector's growth. It is built
// once an object reaches INDEX_FROM members: small objects, by far the most common, are searched
// as ordered_map does and cost nothing more to copy. Removing members stays linear, as in
// ordered_map.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vardelin {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using value_type = typename Container::value_type;
  using allocator_type = Allocator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = typename Container::reference;
  using const_reference = typename Container::const_reference;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  // basic_json takes its key comparator from here: transparent, as ordered_map's.
  using key_compare = std::equal_to<>;

  // Objects with fewer members are searched without an index: below this size hashing keys
  // costs as much as comparing them (measured with the small_objects benchmark).
  static constexpr size_type INDEX_FROM = 16;

  IndexedMap() = default;
  explicit IndexedMap(const Allocator& alloc) : m_members(alloc), m_slots(SlotAllocator(alloc)) {}
  // As ordered_map, a range or list with a repeated key keeps every copy; look-ups find the first.
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator())
      : m_members(first, last, alloc), m_slots(SlotAllocator(alloc)) {
    index_if_large();
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : m_members(init, alloc), m_slots(SlotAllocator(alloc)) {
    index_if_large();
  }

  IndexedMap(const IndexedMap&) = default;
  // Through a copy, so that members and index never come from two different objects.
  IndexedMap& operator=(const IndexedMap& other) {
    if (this != &other) {
      IndexedMap copy(other);
      swap(copy);
    }
    return *this;
  }
  IndexedMap(IndexedMap&& other) noexcept
      : m_members(std::move(other.m_members)),
        m_slots(std::move(other.m_slots)),
        m_filled(other.m_filled),
        m_repeated_keys(other.m_repeated_keys) {
    other.clear();
  }
  IndexedMap& operator=(IndexedMap&& other) noexcept(std::is_nothrow_move_assignable_v<Container>) {
    if (this != &other) {
      m_members = std::move(other.m_members);
      m_slots = std::move(other.m_slots);
      m_filled = other.m_filled;
      m_repeated_keys = other.m_repeated_keys;
      other.clear();
    }
    return *this;
  }
  ~IndexedMap() = default;

  void swap(IndexedMap& other) noexcept {
    m_members.swap(other.m_members);
    m_slots.swap(other.m_slots);
    std::swap(m_filled, other.m_filled);
    std::swap(m_repeated_keys, other.m_repeated_keys);
  }
  friend void swap(IndexedMap& a, IndexedMap& b) noexcept { a.swap(b); }

  // The members in insertion order: keys are const, values may be changed in place.
  iterator begin() noexcept { return m_members.begin(); }
  const_iterator begin() const noexcept { return m_members.begin(); }
  const_iterator cbegin() const noexcept { return m_members.cbegin(); }
  iterator end() noexcept { return m_members.end(); }
  const_iterator end() const noexcept { return m_members.end(); }
  const_iterator cend() const noexcept { return m_members.cend(); }
  reverse_iterator rbegin() noexcept { return m_members.rbegin(); }
  const_reverse_iterator rbegin() const noexcept { return m_members.rbegin(); }
  reverse_iterator rend() noexcept { return m_members.rend(); }
  const_reverse_iterator rend() const noexcept { return m_members.rend(); }

  bool empty() const noexcept { return m_members.empty(); }
  size_type size() const noexcept { return m_members.size(); }
  size_type max_size() const noexcept { return m_members.max_size(); }
  // basic_json's diagnostics tell a vector-backed object by this member: parents must be
  // re-pointed when it grows.
  size_type capacity() const noexcept { return m_members.capacity(); }
  allocator_type get_allocator() const noexcept { return m_members.get_allocator(); }

  void reserve(size_type n) {
    m_members.reserve(n);
    if (n >= INDEX_FROM && slots_needed(n) > m_slots.size()) {
      rebuild(n);
    }
  }

  void clear() noexcept {
    m_members.clear();
    m_slots.clear();
    m_filled = 0;
    m_repeated_keys = false;
  }

  std::pair<iterator, bool> emplace(const key_type& key, T&& t) {
    return add(key, [&] { m_members.emplace_back(key, std::forward<T>(t)); });
  }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  std::pair<iterator, bool> emplace(KeyType&& key, T&& t) {
    return add(key,
               [&] { m_members.emplace_back(std::forward<KeyType>(key), std::forward<T>(t)); });
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }

  const T& operator[](const key_type& key) const { return at(key); }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  const T& operator[](KeyType&& key) const {
    return at(std::forward<KeyType>(key));
  }

  T& at(const key_type& key) { return m_members[checked_position(key)].second; }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  T& at(KeyType&& key) {
    return m_members[checked_position(key)].second;
  }

  const T& at(const key_type& key) const { return m_members[checked_position(key)].second; }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  const T& at(KeyType&& key) const {
    return m_members[checked_position(key)].second;
  }

  size_type erase(const key_type& key) { return erase_key(key); }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  size_type erase(KeyType&& key) {
    return erase_key(key);
  }

  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }

  // Later members move up and keep their order; iterators from `first` on are invalidated.
  iterator erase(iterator first, iterator last) {
    if (first == last) {
      return first;
    }
    const auto from = static_cast<size_type>(first - m_members.begin());
    const auto removed = static_cast<size_type>(last - first);
    // Keys are const: each later member is destroyed and rebuilt one place earlier, as
    // ordered_map does, rather than assigned.
    for (auto it = first; std::next(it, static_cast<difference_type>(removed)) != m_members.end();
         ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, static_cast<difference_type>(removed)))};
    }
    for (size_type i = 0; i < removed; ++i) {
      m_members.pop_back();
    }
    unindex(from, removed);
    return m_members.begin() + static_cast<difference_type>(from);
  }

  size_type count(const key_type& key) const { return position_of(key) == NONE ? 0 : 1; }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  size_type count(KeyType&& key) const {
    return position_of(key) == NONE ? 0 : 1;
  }

  iterator find(const key_type& key) { return member(position_of(key)); }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  iterator find(KeyType&& key) {
    return member(position_of(key));
  }

  const_iterator find(const key_type& key) const { return member(position_of(key)); }

  template <
      class KeyType,
      nlohmann::detail::enable_if_t<
          nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
  const_iterator find(KeyType&& key) const {
    return member(position_of(key));
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }

  std::pair<iterator, bool> insert(const value_type& value) {
    return add(value.first, [&] { m_members.push_back(value); });
  }

  template <
      class InputIt,
      class = std::enable_if_t<std::is_convertible_v<
          typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) {
      insert(*it);
    }
  }

  // Compared as ordered_map compares: members in order, keys then values.
  friend bool operator==(const IndexedMap& a, const IndexedMap& b) {
    return a.m_members == b.m_members;
  }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) {
    return a.m_members <=> b.m_members;
  }

 private:
  using SlotAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<size_type>;
  using Slots = std::vector<size_type, SlotAllocator>;
  // Slot values besides positions.
  static constexpr size_type EMPTY = static_cast<size_type>(-1);
  static constexpr size_type ERASED = static_cast<size_type>(-2);
  static constexpr size_type NONE = static_cast<size_type>(-1);
  static constexpr size_type MIN_SLOTS = 16;

  template <class K>
  static constexpr bool hashable = std::is_convertible_v<const K&, std::string_view>;

  static size_type hash(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
  }

  std::string_view key_at(size_type pos) const noexcept { return m_members[pos].first; }

  // The slot that holds `key`'s position, or the first free one on its probe sequence.
  struct Probe {
    size_type slot;
    bool found;
  };
  Probe probe(std::string_view key) const noexcept {
    const size_type mask = m_slots.size() - 1;
    size_type vacant = NONE;
    for (size_type i = hash(key) & mask;; i = (i + 1) & mask) {
      const size_type pos = m_slots[i];
      if (pos == EMPTY) {
        return {vacant == NONE ? i : vacant, false};
      }
      if (pos == ERASED) {
        if (vacant == NONE) {
          vacant = i;
        }
      } else if (key_at(pos) == key) {
        return {i, true};
      }
    }
  }

  // Linear probing stays short while at most half the slots are taken, erased ones included.
  static size_type slots_needed(size_type members) {
    size_type n = MIN_SLOTS;
    while (n < 2 * members) {
      n *= 2;
    }
    return n;
  }

  // A fresh index for the current members, with room for `expected` of them. A repeated key
  // (possible only from the range constructors) keeps the position of its first copy.
  void rebuild(size_type expected) {
    Slots slots(slots_needed(std::max(expected, size())), EMPTY, m_slots.get_allocator());
    const size_type mask = slots.size() - 1;
    size_type filled = 0;
    bool repeated = false;
    for (size_type pos = 0; pos < size(); ++pos) {
      const std::string_view key = key_at(pos);
      for (size_type i = hash(key) & mask;; i = (i + 1) & mask) {
        if (slots[i] == EMPTY) {
          slots[i] = pos;
          ++filled;
          break;
        }
        if (key_at(slots[i]) == key) {
          repeated = true;
          break;
        }
      }
    }
    m_slots.swap(slots);
    m_filled = filled;
    m_repeated_keys = repeated;
  }

  void index_if_large() {
    if (size() >= INDEX_FROM) {
      rebuild(size() + 1);
    }
  }

  template <class K>
  size_type position_of(const K& key) const {
    if constexpr (hashable<K>) {
      if (!m_slots.empty()) {
        const Probe p = probe(std::string_view(key));
        return p.found ? m_slots[p.slot] : NONE;
      }
    }
    // Small objects, and keys that cannot be read as characters, are searched in order.
    for (size_type pos = 0; pos < size(); ++pos) {
      if (key_compare{}(m_members[pos].first, key)) {
        return pos;
      }
    }
    return NONE;
  }

  iterator member(size_type pos) noexcept {
    return pos == NONE ? m_members.end() : m_members.begin() + static_cast<difference_type>(pos);
  }
  const_iterator member(size_type pos) const noexcept {
    return pos == NONE ? m_members.end() : m_members.begin() + static_cast<difference_type>(pos);
  }

  template <class K>
  size_type checked_position(const K& key) const {
    const size_type pos = position_of(key);
    if (pos == NONE) {
      throw std::out_of_range("key not found");
    }
    return pos;
  }

  // Appends a member made by `append` unless `key` is already there, as ordered_map's emplace.
  template <class K, class Append>
  std::pair<iterator, bool> add(const K& key, Append&& append) {
    if (!m_slots.empty() && 2 * (m_filled + 1) > m_slots.size()) {
      rebuild(size() + 1);
    }
    Probe p{NONE, false};
    if constexpr (hashable<K>) {
      if (!m_slots.empty()) {
        p = probe(std::string_view(key));
        if (p.found) {
          return {member(m_slots[p.slot]), false};
        }
      }
    }
    if (p.slot == NONE) {
      if (const size_type pos = position_of(key); pos != NONE) {
        return {member(pos), false};
      }
    }
    append();
    const size_type pos = size() - 1;
    if (m_slots.empty()) {
      index_if_large();
    } else {
      if (p.slot == NONE) {
        p = probe(key_at(pos));
      }
      if (m_slots[p.slot] == EMPTY) {
        ++m_filled;
      }
      m_slots[p.slot] = pos;
    }
    return {std::prev(m_members.end()), true};
  }

  template <class K>
  size_type erase_key(const K& key) {
    const size_type pos = position_of(key);
    if (pos == NONE) {
      return 0;
    }
    erase(member(pos));
    return 1;
  }

  // Drops members [from, from + removed) from the index and moves later positions up.
  void unindex(size_type from, size_type removed) {
    if (m_slots.empty()) {
      return;
    }
    if (m_repeated_keys) {
      // A later copy of a removed key must take its place: index afresh.
      rebuild(size());
      return;
    }
    for (auto& slot : m_slots) {
      if (slot == EMPTY || slot == ERASED || slot < from) {
        continue;
      }
      slot = slot >= from + removed ? slot - removed : ERASED;
    }
  }

  Container m_members;
  // Open addressing with linear probing: a power of two of positions, EMPTY or ERASED;
  // no slots at all while the object is small.
  Slots m_slots;
  // Slots not EMPTY.
  size_type m_filled = 0;
  bool m_repeated_keys = false;
};

}  // namespace vardelin
