#pragma once

// Module-private: the processor time that MuPDF may spend interpreting one document's content.
// A few bytes of forms drawn over and over can cost minutes without holding any memory, and
// the interpreter stops only when its cookie asks it to, at its next operator: a watch thread
// asks once the document's runs together have taken their time.

#include <mupdf/fitz.h>

#include <functional>

namespace vardelin::pdf::detail {

class ContentClock {
 public:
  explicit ContentClock(double seconds) : m_seconds_left(seconds) {}
  ContentClock(const ContentClock&) = delete;
  ContentClock& operator=(const ContentClock&) = delete;

  // Runs `body` on the calling thread with the cookie to hand to MuPDF, watched.
  void run(const std::function<void(fz_cookie*)>& body);
  // True once a run was stopped for time; what it produced is incomplete.
  bool out_of_time() const;
  // The flag behind out_of_time, set by the watch thread.
  const int* stop_flag() const { return &m_cookie.abort; }

 private:
  fz_cookie m_cookie{};
  double m_seconds_left;
};

}  // namespace vardelin::pdf::detail
