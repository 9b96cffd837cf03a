/*
 * Turns domain records into JSON through a shared JsonWriter. Each overload opens and closes its
 * own value, so it can follow a key or stand inside an array; the account overview and the product
 * list rely on this to nest other records. The key names are literals here, so renaming a struct
 * field leaves what clients receive unchanged.
 */
#include "domain/json.hpp"

namespace qora::domain {

// Names its fields one by one, so ID, or a field added later, stays out of the JSON until a line
// here writes it.
void appendJson(JsonWriter& json, const Account& account) {
  json.beginObject();
  json.key("email").string(account.Email);
  json.key("role").string(account.Role);
  json.endObject();
}

void appendJson(JsonWriter& json, const Subscription& subscription) {
  json.beginObject();
  json.key("status").string(subscription.Status);
  json.key("plan").string(subscription.Plan);
  // The key is already out before the test, so both branches must write exactly one value.
  json.key("expires_at");
  if (subscription.ExpiresAt) {
    json.string(formatRFC3339(*subscription.ExpiresAt));
  } else {
    json.null();
  }
  json.key("traffic_used_bytes").number(subscription.TrafficUsedBytes);
  json.key("traffic_limit_bytes");
  // Tests for presence, not for a value: a limit of 0 is written as 0, and an absent one as null.
  if (subscription.TrafficLimitBytes) {
    json.number(*subscription.TrafficLimitBytes);
  } else {
    json.null();
  }
  if (!subscription.URL.empty()) {
    json.key("url").string(subscription.URL);
  }
  json.endObject();
}

void appendJson(JsonWriter& json, const AccountOverview& overview) {
  json.beginObject();
  json.key("email").string(overview.Email);
  json.key("role").string(overview.Role);
  json.key("subscription");
  if (overview.Subscription) {
    appendJson(json, *overview.Subscription);
  } else {
    json.null();
  }
  json.endObject();
}

void appendJson(JsonWriter& json, const AdminOverview& overview) {
  json.beginObject();
  json.key("users").number(overview.Users);
  json.key("pending_orders").number(overview.PendingOrders);
  json.key("active_vpn_accounts").number(overview.ActiveVPNAccounts);
  json.key("open_outbox_events").number(overview.OpenOutboxEvents);
  json.endObject();
}

void appendJson(JsonWriter& json, const Product& product) {
  json.beginObject();
  json.key("code").string(product.Code.str());
  json.key("name").string(product.Name);
  json.key("audience").string(product.Audience);
  json.key("billing_unit").string(product.BillingUnit);
  json.key("status").string(product.Status);
  json.endObject();
}

void appendJson(JsonWriter& json, const VPNStatus& status) {
  json.beginObject();
  json.key("status").string(status.Status);
  json.key("connected_nodes").number(status.ConnectedNodes);
  json.key("protocol").string(status.Protocol);
  json.key("supported_clients").beginArray();
  for (const std::string& client : status.SupportedClient) {
    json.string(client);
  }
  json.endArray();
  json.endObject();
}

// An empty list gives [], never null.
void appendJson(JsonWriter& json, const std::vector<Product>& products) {
  json.beginArray();
  for (const Product& product : products) {
    appendJson(json, product);
  }
  json.endArray();
}

}  // namespace qora::domain
