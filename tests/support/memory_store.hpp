#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpapi/account_store.hpp"

namespace qora::support {

// An account store in memory, for tests whose subject is the HTTP layer. Each operation can be
// made to fail, and the store remembers what it was asked.
class MemoryStore final : public httpapi::AccountStore {
 public:
  enum class Op {
    kAccountBySession,
    kAccountForLogin,
    kAccountOverview,
    kAdminOverview,
    kCreateAccount,
    kCreateSession,
    kDeleteSession,
  };

  struct Row {
    std::string id;
    std::string email;
    std::string role = "user";
    std::string passwordHash;
    std::string status = "active";
  };

  // Adds an account directly (as the database would hold it); returns its id.
  std::string addAccount(Row row);
  void setRole(const std::string& email, const std::string& role);
  void setStatus(const std::string& email, const std::string& status);
  void setSubscription(const std::string& email, std::optional<domain::Subscription> subscription);
  void setCounters(domain::AdminOverview counters);
  void fail(Op op, Error error);  // every call of `op` fails with `error` from now on

  int calls(Op op) const;
  std::vector<std::string> presentedTokens() const;  // to AccountBySession, in order
  std::vector<std::string> deletedTokens() const;
  std::optional<Row> account(const std::string& email) const;
  std::size_t sessionCount() const;
  std::optional<std::string> sessionAccount(const std::string& token) const;
  std::chrono::seconds lastLifetime() const;

  Task<Result<domain::Account>> AccountBySession(Context& ctx, std::string_view token) override;
  Task<Result<domain::LoginAccount>> AccountForLogin(Context& ctx, std::string_view email) override;
  Task<Result<domain::AccountOverview>> AccountOverview(Context& ctx,
                                                        std::string_view accountID) override;
  Task<Result<domain::AdminOverview>> AdminOverview(Context& ctx) override;
  Task<Result<domain::Account>> CreateAccount(Context& ctx, std::string_view email,
                                              std::string_view passwordHash) override;
  Task<Error> CreateSession(Context& ctx, std::string_view token, std::string_view accountID,
                            std::chrono::seconds lifetime) override;
  Task<Error> DeleteSession(Context& ctx, std::string_view token) override;

 private:
  Error enter(Op op);  // counts the call; the injected failure, if any
  const Row* byId(std::string_view id) const;

  mutable std::mutex mutex_;
  std::map<std::string, Row> accounts_;                                       // by email
  std::map<std::string, std::optional<domain::Subscription>> subscriptions_;  // by email
  std::map<std::string, std::string> sessions_;                               // token to id
  domain::AdminOverview counters_;
  std::map<Op, Error> failures_;
  std::map<Op, int> calls_;
  std::vector<std::string> presented_;
  std::vector<std::string> deleted_;
  std::chrono::seconds lastLifetime_{0};
  int nextId_ = 1;
};

}  // namespace qora::support
