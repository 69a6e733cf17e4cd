// The bound on the engine's real-time threads: what the limits become, that
// programs the program starts do not inherit it, and that a thread waiting
// for a lock the way the engine's allocator does (yielding the processor) is
// signalled once it has run past the bound.
#include "platform/gtk/engine_setup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kivo::platform::gtk {
namespace {

rlimit real_time_limit() {
  rlimit limit{};
  EXPECT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
  return limit;
}

bool same(const rlimit& a, const rlimit& b) {
  return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max;
}

struct Case {
  rlim_t soft;
  rlim_t hard;
  rlim_t bound;
};

// In a child process of its own: a hard limit once lowered cannot be raised
// again without privilege. Exits with 0 when all is as it should be.
[[noreturn]] void check(const Case& c) {
  const rlimit start{c.soft, c.hard};
  if (setrlimit(RLIMIT_RTTIME, &start) != 0) std::_Exit(2);
  bound_engine_real_time();
  const rlimit bound = real_time_limit();
  bool ok = bound.rlim_cur == c.bound && bound.rlim_max == c.hard;
  {
    const RealTimeBoundLifted lifted;
    const rlimit inside = real_time_limit();
    ok = ok && inside.rlim_cur == c.hard && inside.rlim_max == c.hard;
  }
  ok = ok && same(real_time_limit(), bound);
  // Set again (as when a window opens), it stays what it was.
  bound_engine_real_time();
  ok = ok && same(real_time_limit(), bound);
  if (!ok)
    std::fprintf(stderr, "soft %llu, hard %llu\n", static_cast<unsigned long long>(bound.rlim_cur),
                 static_cast<unsigned long long>(bound.rlim_max));
  std::_Exit(ok ? 0 : 1);
}

TEST(RealTimeBound, SetsTheSoftLimitKeepsTheHardOneAndLiftsForOtherPrograms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const rlim_t hard = real_time_limit().rlim_max;
  for (const Case c : {Case{RLIM_INFINITY, RLIM_INFINITY, kEngineRealTimeRunUs},
                       Case{200'000, 200'000, kEngineRealTimeRunUs},  // as RealtimeKit leaves it
                       Case{1'000, RLIM_INFINITY, 1'000},             // a tighter one stays
                       Case{2'000, 3'000, 2'000}}) {
    if (c.hard > hard) continue;  // cannot be raised here
    EXPECT_EXIT(check(c), ::testing::ExitedWithCode(0), "") << c.soft << "/" << c.hard;
  }
}

std::atomic<bool> signalled{false};

bool runs_in_real_time() {
  sched_param param{};
  param.sched_priority = 5;
  return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}

void runs_ordinarily() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

// In a child process of its own. The kernel counts only the time run in real
// time without blocking, and a thread that yields does not block; far past
// the bound, it gives up.
[[noreturn]] void spin_in_real_time() {
  bound_engine_real_time();
  struct sigaction action {};
  action.sa_handler = [](int) { signalled = true; };
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGXCPU, &action, nullptr) != 0) std::_Exit(2);
  std::thread spinner([] {
    if (!runs_in_real_time()) std::_Exit(3);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!signalled && std::chrono::steady_clock::now() < give_up) sched_yield();
    runs_ordinarily();
  });
  spinner.join();
  std::_Exit(signalled ? 0 : 1);
}

// Needs the right to set real-time scheduling (root, or an rtprio limit), as
// the engine has when it sets it itself; skipped without it.
TEST(RealTimeBound, AYieldingRealTimeThreadIsSignalledPastTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bool allowed = false;
  std::thread probe([&] {
    allowed = runs_in_real_time();
    runs_ordinarily();
  });
  probe.join();
  if (!allowed) GTEST_SKIP() << "this process may not set real-time scheduling";
  EXPECT_EXIT(spin_in_real_time(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::platform::gtk
