#pragma once

#include <vector>

#include "domain/records.hpp"

namespace qora::domain {

// The public product catalogue, as a new list on every call.
std::vector<Product> PublicCatalog();

}  // namespace qora::domain
