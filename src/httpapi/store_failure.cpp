#include "httpapi/store_failure.hpp"

#include "base/context.hpp"
#include "httpapi/access_log.hpp"

namespace qora::httpapi {

void logStoreFailure(const http::Request& r, std::string_view step, const Error& error) {
  if (!error.Is(ErrCanceled())) {
    logRequestError(r, step, error);
  }
}

}  // namespace qora::httpapi
