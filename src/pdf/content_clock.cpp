#include "pdf/content_clock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace vardelin::pdf::detail {

namespace {

// How often the watch looks at the clock.
constexpr std::chrono::milliseconds WATCH_PERIOD{50};

double seconds_of(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

void ContentClock::run(const std::function<void(fz_cookie*)>& body) {
  // The worker's own processor clock, so that a loaded machine does not refuse a document.
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) {
    clock = CLOCK_MONOTONIC;
  }
  const double start = seconds_of(clock);
  const double allowed = m_seconds_left;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, WATCH_PERIOD, [&] { return done; })) {
      if (seconds_of(clock) - start > allowed) {
        // MuPDF reads the flag from the interpreting thread, as its cookie is meant to be used.
        std::atomic_ref<int>(m_cookie.abort).store(1, std::memory_order_relaxed);
        return;
      }
    }
  });
  struct Join {
    std::mutex& mutex;
    std::condition_variable& wake;
    bool& done;
    std::thread& watch;
    ~Join() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      wake.notify_one();
      watch.join();
    }
  };
  {
    const Join join{mutex, wake, done, watch};
    body(&m_cookie);
  }
  m_seconds_left -= seconds_of(clock) - start;
}

bool ContentClock::out_of_time() const {
  return std::atomic_ref<const int>(m_cookie.abort).load(std::memory_order_relaxed) != 0;
}

}  // namespace vardelin::pdf::detail
