/*
 * Prints the place and text of a broken invariant to stderr, then aborts.
 */
#include "base/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace qora {

void assertionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace qora
