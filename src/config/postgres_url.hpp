#pragma once

#include <string_view>

#include "base/error.hpp"

namespace qora::config {

// Checks the shape of a PostgreSQL connection URL: scheme postgres or postgresql (any case), a
// host part, user information and a database name; in production also a non-empty password.
// The messages name the variable but never quote the URL, which may hold the password.
Error validatePostgresURL(std::string_view url, bool production);

}  // namespace qora::config
