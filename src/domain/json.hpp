#pragma once

#include <vector>

#include "base/json_writer.hpp"
#include "domain/records.hpp"

namespace qora::domain {

// The JSON forms that reach clients: keys in field order, absent optionals as null.
void appendJson(JsonWriter& json, const Account& account);
void appendJson(JsonWriter& json, const Subscription& subscription);
void appendJson(JsonWriter& json, const AccountOverview& overview);
void appendJson(JsonWriter& json, const AdminOverview& overview);
void appendJson(JsonWriter& json, const Product& product);
void appendJson(JsonWriter& json, const VPNStatus& status);
void appendJson(JsonWriter& json, const std::vector<Product>& products);

}  // namespace qora::domain
