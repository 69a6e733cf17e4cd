#pragma once
// Timing lines for the desktop benchmark, written to the standard error stream
// only when KIVO_TRACE_TIMING=1 is set; a normal run writes nothing.
//
//   kivo-timing <name> at=<monotonic ms> [<note>]
//   kivo-timing <name> ms=<duration ms> at=<monotonic ms at the end> [<note>]
//
// "at" is CLOCK_MONOTONIC, the clock a benchmark script reads with
// time.monotonic(), so both sides can be compared.

#include <chrono>
#include <string>
#include <string_view>

namespace kivo::platform::gtk {

bool timing_enabled();

// One line for an instant.
void trace_point(std::string_view name, std::string_view note = {});

// One line for a span, written when the span ends.
class TimingSpan {
 public:
  explicit TimingSpan(std::string_view name);
  ~TimingSpan();
  TimingSpan(const TimingSpan&) = delete;
  TimingSpan& operator=(const TimingSpan&) = delete;
  void note(std::string text) { note_ = std::move(text); }

 private:
  std::string name_;
  std::string note_;
  std::chrono::steady_clock::time_point start_;
  bool enabled_;
};

}  // namespace kivo::platform::gtk
