/*
 * Both kinds of line depend on one cached switch: trace_point asks it at each call, while a span
 * asks as it starts and prints from its destructor.
 */
#include "platform/gtk/timing.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivo::platform::gtk {
namespace {

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

bool timing_enabled() {
  // Read once, at the first call, then kept, so setting the variable later changes nothing. Only
  // the exact text 1 counts.
  static const bool enabled = [] {
    const char* value = std::getenv("KIVO_TRACE_TIMING");
    return value && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void trace_point(std::string_view name, std::string_view note) {
  if (!timing_enabled()) return;
  // A string_view need not end in a null byte, so %.*s gets the length too.
  std::fprintf(stderr, "kivo-timing %.*s at=%.3f%s%.*s\n", static_cast<int>(name.size()),
               name.data(), monotonic_ms(), note.empty() ? "" : " ", static_cast<int>(note.size()),
               note.data());
}

TimingSpan::TimingSpan(std::string_view name)
    : name_(name), start_(std::chrono::steady_clock::now()), enabled_(timing_enabled()) {}

TimingSpan::~TimingSpan() {
  if (!enabled_) return;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start_;
  std::fprintf(stderr, "kivo-timing %s ms=%.3f at=%.3f%s%s\n", name_.c_str(), took.count(),
               monotonic_ms(), note_.empty() ? "" : " ", note_.c_str());
}

}  // namespace kivo::platform::gtk
