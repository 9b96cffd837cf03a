#pragma once

// QORA_ASSERT(condition) states an invariant the code around it relies on. Checked in debug
// and sanitizer builds, where a broken one ends the process with its text and place; compiled
// out of release builds, where the condition is not evaluated.
#if !defined(NDEBUG) || defined(QORA_ASSERTIONS)
#define QORA_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::qora::assertionFailed(#condition, __FILE__, __LINE__))
#else
#define QORA_ASSERT(condition) static_cast<void>(sizeof(condition))
#endif

namespace qora {

[[noreturn]] void assertionFailed(const char* condition, const char* file, int line);

}  // namespace qora
