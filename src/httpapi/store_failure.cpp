#include "httpapi/store_failure.hpp"

#include "base/context.hpp"
#include "base/log.hpp"

namespace qora::httpapi {

void logStoreFailure(std::string_view step, const Error& error) {
  if (!error.Is(ErrCanceled())) {
    log::error(step, {{"error", error}});
  }
}

}  // namespace qora::httpapi
