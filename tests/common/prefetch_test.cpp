#include "common/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace vardelin {
namespace {

// Items come back in order whatever order the workers finish them in, a failed load is
// rethrown at its own turn, and the window never runs further ahead than allowed.
TEST(PrefetchTest, ItemsInOrderWithFailuresAtTheirTurn) {
  constexpr size_t COUNT = 200;
  constexpr size_t AHEAD = 5;
  std::atomic<size_t> taken{0};
  std::atomic<size_t> furthest{0};
  Prefetcher<std::string> ahead(
      COUNT,
      [&](size_t i) {
        size_t seen = furthest.load();
        while (i > seen && !furthest.compare_exchange_weak(seen, i)) {
        }
        // Later items often finish first.
        std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300));
        if (i % 50 == 13) {
          throw std::runtime_error("load " + std::to_string(i));
        }
        return "item " + std::to_string(i);
      },
      AHEAD, 3);
  for (size_t i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(furthest.load(), taken.load() + AHEAD);
    if (i % 50 == 13) {
      try {
        ahead.take();
        ADD_FAILURE() << "failure not rethrown";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "load " + std::to_string(i));
      }
    } else {
      EXPECT_EQ(ahead.take(), "item " + std::to_string(i));
    }
    ++taken;
  }
}

TEST(PrefetchTest, StopsWithItemsLeftUnconsumed) {
  std::atomic<size_t> loaded{0};
  {
    Prefetcher<size_t> ahead(
        1000, [&](size_t i) { return ++loaded, i; }, 4, 2);
    EXPECT_EQ(ahead.take(), 0u);
    EXPECT_EQ(ahead.take(), 1u);
  }
  EXPECT_LE(loaded.load(), 2u + 4u + 2u);
}

}  // namespace
}  // namespace vardelin
