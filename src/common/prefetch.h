#pragma once

// Loads items ahead of their consumer on worker threads, so that loading the next items (reading
// and decoding files, writing them) overlaps with the work on the current one; a consumer that
// would wait loads items itself. Items are handed over strictly in order.
//
//   Prefetcher<Loaded> ahead(entries.size(), [&](size_t i) { return load(i); }, 8, 2);
//   for (size_t i = 0; i < entries.size(); ++i) { Loaded item = ahead.take(); ... }

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vardelin {

template <class T>
class Prefetcher {
 public:
  // Starts loading items 0 .. count-1 on `workers` threads, never more than `ahead` items
  // beyond the consumer. `load` must be safe to call from several threads at once.
  Prefetcher(size_t count, std::function<T(size_t)> load, size_t ahead, size_t workers = 1)
      : m_count(count), m_load(std::move(load)), m_ahead(ahead) {
    try {
      for (size_t w = 0; w < workers; ++w) {
        m_workers.emplace_back([this] { run(); });
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  // Stops the workers after the items they are loading; unconsumed items are dropped.
  ~Prefetcher() { stop(); }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // The next item in order; rethrows what its load threw. While it is not ready, the caller
  // loads the items that no worker has started yet rather than wait.
  T take() {
    std::unique_lock lock(m_mutex);
    while ((m_window.empty() || !m_window.front().done) && m_next < m_count &&
           m_next < m_taken + m_ahead) {
      const size_t index = m_next++;
      m_window.emplace_back();
      lock.unlock();
      Slot slot = load_slot(index);
      lock.lock();
      m_window[index - m_taken] = std::move(slot);
    }
    m_item_done.wait(lock, [this] { return !m_window.empty() && m_window.front().done; });
    Slot slot = std::move(m_window.front());
    m_window.pop_front();
    ++m_taken;
    lock.unlock();
    // Room for one more item: one worker is enough, and waking them all costs system calls.
    m_room.notify_one();
    if (slot.error) {
      std::rethrow_exception(slot.error);
    }
    return std::move(*slot.value);
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };

  Slot load_slot(size_t index) {
    Slot slot;
    slot.done = true;
    try {
      slot.value.emplace(m_load(index));
    } catch (...) {
      slot.error = std::current_exception();
    }
    return slot;
  }

  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_room.notify_all();
    for (auto& worker : m_workers) {
      worker.join();
    }
  }

  void run() {
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock,
                    [this] { return m_stop || m_next >= m_count || m_next < m_taken + m_ahead; });
        if (m_stop || m_next >= m_count) {
          return;
        }
        index = m_next++;
        m_window.emplace_back();
      }
      Slot slot = load_slot(index);
      bool next_in_line = false;
      {
        std::lock_guard lock(m_mutex);
        // The consumer has not taken this item yet, so it is still in the window.
        m_window[index - m_taken] = std::move(slot);
        next_in_line = index == m_taken;
      }
      // Only the item the consumer waits for is worth waking it.
      if (next_in_line) {
        m_item_done.notify_one();
      }
    }
  }

  const size_t m_count;
  const std::function<T(size_t)> m_load;
  const size_t m_ahead;
  std::mutex m_mutex;
  std::condition_variable m_item_done;  // the consumer waits here
  std::condition_variable m_room;       // the workers wait here
  // Items m_taken .. m_next-1, those still loading not done.
  std::deque<Slot> m_window;
  size_t m_taken = 0;
  size_t m_next = 0;
  bool m_stop = false;
  std::vector<std::thread> m_workers;
};

}  // namespace vardelin
