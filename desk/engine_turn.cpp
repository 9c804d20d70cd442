/*
 * A ticket lock: lock draws the next number from m_asked and waits until m_ended reaches it, and
 * unlock advances m_ended and wakes every waiter, so turns run in asking order.
 */
#include "desk/engine_turn.h"

namespace vardelin::desk {

void EngineTurn::lock() {
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t mine = m_asked++;
  m_next_turn.wait(lock, [&] { return m_ended == mine; });
}

void EngineTurn::unlock() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_ended;
  }
  m_next_turn.notify_all();
}

bool EngineTurn::try_lock() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_asked != m_ended) {
    return false;
  }
  ++m_asked;
  return true;
}

}  // namespace vardelin::desk
