#pragma once

#include <chrono>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/records.hpp"

namespace qora::httpapi {

// A session's account and what a request reads beside it, asked for together. `data` is only
// meaningful when `account` holds the account.
template <class T>
struct SessionRead {
  Result<domain::Account> account;
  Result<T> data;
};

// What AdminOverviewBySession() holds in `data` for an account that is no admin: the counters
// were not read.
const Error& ErrCountersForAdminsOnly();

// What the account handlers need of the store. Every operation takes the request's context
// first and ends when it ends; failures come back as values. Safe for concurrent use.
class AccountStore {
 public:
  virtual Task<Result<domain::Account>> AccountBySession(Context& ctx, std::string_view token) = 0;
  virtual Task<Result<domain::LoginAccount>> AccountForLogin(Context& ctx,
                                                             std::string_view email) = 0;
  virtual Task<Result<domain::AccountOverview>> AccountOverview(Context& ctx,
                                                                std::string_view accountID) = 0;
  virtual Task<Result<domain::AdminOverview>> AdminOverview(Context& ctx) = 0;
  // The session's account with its overview, or with the admin counters. By default one after
  // the other; a store may read them together instead, but counts only for an admin.
  virtual Task<SessionRead<domain::AccountOverview>> OverviewBySession(Context& ctx,
                                                                       std::string_view token);
  virtual Task<SessionRead<domain::AdminOverview>> AdminOverviewBySession(Context& ctx,
                                                                          std::string_view token);
  // ErrAccountAlreadyExists() when the address is taken.
  virtual Task<Result<domain::Account>> CreateAccount(Context& ctx, std::string_view email,
                                                      std::string_view passwordHash) = 0;
  virtual Task<Error> CreateSession(Context& ctx, std::string_view token,
                                    std::string_view accountID, std::chrono::seconds lifetime) = 0;
  // Removing a session that does not exist is no failure.
  virtual Task<Error> DeleteSession(Context& ctx, std::string_view token) = 0;

 protected:
  ~AccountStore() = default;
};

}  // namespace qora::httpapi
