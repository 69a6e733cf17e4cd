#pragma once
// A failed property check in a fuzz target: say what failed, on which input
// text, and abort so libFuzzer keeps the input as a crash artifact.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define KIVO_FUZZ_CHECK(condition, detail)                                                \
  do {                                                                                    \
    if (!(condition)) ::kivo::fuzz::check_failed(#condition, __FILE__, __LINE__, detail); \
  } while (false)

namespace kivo::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line,
                                      std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  on: %.*s\n", file, line, what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace kivo::fuzz
