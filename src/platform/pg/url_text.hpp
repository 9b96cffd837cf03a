#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/pg/secret_mask.hpp"

namespace qora::pg {

// Reading of a postgres:// or postgresql:// URL as text, before libpq sees it. The user
// information ends at the first "@" before any "/" and the query starts at the first "?"
// after it, as libpq reads them. The scheme is matched without regard to case here, so that
// a password is found even in a URL that libpq itself refuses.

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The URL without the query parameters whose names `taken` accepts, and those parameters
// with their names and values percent-decoded. Any other text is returned unchanged.
struct SplitURL {
  std::string rest;
  QueryParams taken;
};
Result<SplitURL> takeQueryParams(std::string_view url, bool (*taken)(std::string_view name));

// Every way a message can quote a password that the URL carries (from the user information or
// a "password" query parameter), with its masked form: the whole URL, its user information and
// the parameter, raw and percent-decoded, and a value quoted on its own.
std::vector<SecretQuote> passwordQuotes(std::string_view url);

}  // namespace qora::pg
