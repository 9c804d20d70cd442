#pragma once

// Loads items ahead of their consumer on one worker thread, so that reading and decoding the
// next pieces overlaps with the work on the current one.
//
//   Prefetcher<Loaded> ahead(entries.size(), [&](size_t i) { return load(i); }, 4);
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

namespace vardelin {

template <class T>
class Prefetcher {
 public:
  // Starts loading items 0 .. count-1 in order, never more than `ahead` beyond the consumer.
  Prefetcher(size_t count, std::function<T(size_t)> load, size_t ahead)
      : m_count(count), m_load(std::move(load)), m_ahead(ahead), m_worker([this] { run(); }) {}

  // Stops the worker after the item it is loading; unconsumed items are dropped.
  ~Prefetcher() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_worker.join();
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // The next item in order; rethrows what its load threw.
  T take() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_ready.empty(); });
    Slot slot = std::move(m_ready.front());
    m_ready.pop_front();
    lock.unlock();
    m_changed.notify_all();
    if (slot.error) {
      std::rethrow_exception(slot.error);
    }
    return std::move(*slot.value);
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
  };

  void run() {
    for (size_t i = 0; i < m_count; ++i) {
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stop || m_ready.size() < m_ahead; });
        if (m_stop) {
          return;
        }
      }
      Slot slot;
      try {
        slot.value.emplace(m_load(i));
      } catch (...) {
        slot.error = std::current_exception();
      }
      {
        std::lock_guard lock(m_mutex);
        m_ready.push_back(std::move(slot));
      }
      m_changed.notify_all();
    }
  }

  const size_t m_count;
  const std::function<T(size_t)> m_load;
  const size_t m_ahead;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Slot> m_ready;
  bool m_stop = false;
  // Last member: the thread starts once everything it uses exists.
  std::thread m_worker;
};

}  // namespace vardelin
