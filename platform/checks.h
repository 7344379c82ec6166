// Invariants the code relies on but no caller can see break (the store's lock rules, the
// page cache's frame-pointer rule), checked where QUILLON_CHECKS is defined: debug and
// sanitizer builds. Release builds compile them out; a broken one there is a bug, not a
// condition to handle.
#pragma once

#if defined(QUILLON_CHECKS)
#include <cstdio>
#include <cstdlib>

namespace quillon::platform {

[[noreturn]] inline void CheckFailed(const char* rule, const char* condition, const char* file,
                                     int line) {
  std::fprintf(stderr, "quillon: check failed: %s (%s) at %s:%d\n", rule, condition, file, line);
  std::abort();
}

}  // namespace quillon::platform

#define QUILLON_CHECK(condition, rule) \
  ((condition) ? void(0) : ::quillon::platform::CheckFailed(rule, #condition, __FILE__, __LINE__))
#else
#define QUILLON_CHECK(condition, rule) ((void)0)
#endif
