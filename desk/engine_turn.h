#pragma once

// The turns of one engine, given in the order they were asked for: the review desk's page and
// the agents' endpoint share one engine, one request at a time, and neither may starve the
// other (a plain mutex lets a busy page take it again and again before a waiting tool call).
//
//   auto turn = std::make_shared<EngineTurn>();
//   std::lock_guard<EngineTurn> mine(*turn);   // waits for the requests asked before
//   desk.call(...);

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vardelin::desk {

class EngineTurn {
 public:
  // Waits until every turn asked before this one has ended.
  void lock();
  void unlock();
  // Takes the turn only when nobody holds it or waits for it.
  bool try_lock();

 private:
  std::mutex m_mutex;
  std::condition_variable m_next_turn;
  uint64_t m_asked = 0;
  uint64_t m_ended = 0;
};

}  // namespace vardelin::desk
