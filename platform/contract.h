// Contracts: conditions that no correct caller breaks. In debug and
// sanitizer builds a broken one stops the process with the condition and
// its place named, so the faulty caller is found; in release builds the
// check is compiled out and the code's own defensive fallback (a clamp, a
// skipped position) keeps the call safe.
#pragma once

#include <cstdio>
#include <cstdlib>

#if !defined(NDEBUG) || defined(IS_CHECK_CONTRACTS)
#define IS_CONTRACTS_CHECKED 1
#define IS_EXPECT(condition) \
  ((condition) ? static_cast<void>(0) : ::IsContractBroken(#condition, __FILE__, __LINE__))
#else
#define IS_CONTRACTS_CHECKED 0
#define IS_EXPECT(condition) static_cast<void>(0)
#endif

[[noreturn]] inline void IsContractBroken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken contract: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
