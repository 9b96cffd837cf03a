#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/timestamp.hpp"

namespace qora::domain {

// An account as the HTTP layer sees it; ID never leaves the server.
struct Account {
  std::string ID;
  std::string Email;
  std::string Role;
};

// An account with the password hash that login needs; never written to a client or a log.
struct LoginAccount {
  domain::Account Account;
  std::string PasswordHash;
};

// The current VPN entitlement of a user.
struct Subscription {
  std::string Status;
  std::string Plan;
  std::optional<Timestamp> ExpiresAt;
  std::int64_t TrafficUsedBytes = 0;
  std::optional<std::int64_t> TrafficLimitBytes;
  std::string URL;  // part of the record, filled by no path yet: left out of JSON when empty
};

struct AccountOverview {
  std::string Email;
  std::string Role;
  std::optional<domain::Subscription> Subscription;
};

struct AdminOverview {
  std::int64_t Users = 0;
  std::int64_t PendingOrders = 0;
  std::int64_t ActiveVPNAccounts = 0;
  std::int64_t OpenOutboxEvents = 0;
};

// A product code: text of its own kind, a plain string in JSON.
class ProductCode {
 public:
  explicit ProductCode(std::string code) : code_(std::move(code)) {}
  const std::string& str() const { return code_; }
  friend bool operator==(const ProductCode&, const ProductCode&) = default;

 private:
  std::string code_;
};

struct Product {
  ProductCode Code;
  std::string Name;
  std::string Audience;
  std::string BillingUnit;
  std::string Status;
};

struct VPNStatus {
  std::string Status;
  std::int64_t ConnectedNodes = 0;
  std::string Protocol;
  std::vector<std::string> SupportedClient;  // "supported_clients" in JSON
};

// The address is already registered.
const Error& ErrAccountAlreadyExists();

}  // namespace qora::domain
