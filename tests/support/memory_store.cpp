/*
 * Keeps accounts, sessions and subscriptions in maps, so a test can set up rows, run code against
 * them and look at what it did. Accounts are keyed by email and sessions lead from a token to an
 * account id, which byId resolves. Each Task operation locks mutex_ and passes through enter,
 * which counts the call and returns the error planted with fail, before it uses those maps. No
 * operation awaits anything, so the lock is never held across a suspension inside it.
 */
#include "support/memory_store.hpp"

namespace qora::support {

namespace {
// Session and login lookups return this for a missing and for an inactive account alike, so
// callers cannot tell the two apart.
const Error& noRows() {
  static const Error error = Error::New("no rows in result set", ErrNotFound());
  return error;
}
}  // namespace

std::string MemoryStore::addAccount(Row row) {
  const std::lock_guard lock(mutex_);
  // An id the test chose is kept and does not advance nextId_, so chosen ids must stay clear of
  // the numbers handed out here.
  if (row.id.empty()) {
    row.id = std::to_string(nextId_++);
  }
  // Copied first, because the next line moves row away. An account with the same email is
  // replaced.
  const std::string id = row.id;
  accounts_[row.email] = std::move(row);
  return id;
}

void MemoryStore::setRole(const std::string& email, const std::string& role) {
  const std::lock_guard lock(mutex_);
  // at throws for an unknown email, so a mistyped one fails the test instead of adding an empty
  // account.
  accounts_.at(email).role = role;
}

void MemoryStore::setStatus(const std::string& email, const std::string& status) {
  const std::lock_guard lock(mutex_);
  accounts_.at(email).status = status;
}

void MemoryStore::setSubscription(const std::string& email,
                                  std::optional<domain::Subscription> subscription) {
  const std::lock_guard lock(mutex_);
  subscriptions_[email] = std::move(subscription);
}

void MemoryStore::setCounters(domain::AdminOverview counters) {
  const std::lock_guard lock(mutex_);
  counters_ = counters;
}

void MemoryStore::fail(Op op, Error error) {
  const std::lock_guard lock(mutex_);
  // Stays in force for every later call of op. Planting an empty Error lets the operation succeed
  // again.
  failures_[op] = std::move(error);
}

int MemoryStore::calls(Op op) const {
  const std::lock_guard lock(mutex_);
  const auto found = calls_.find(op);
  return found == calls_.end() ? 0 : found->second;
}

std::vector<std::string> MemoryStore::presentedTokens() const {
  const std::lock_guard lock(mutex_);
  return presented_;
}

std::vector<std::string> MemoryStore::deletedTokens() const {
  const std::lock_guard lock(mutex_);
  return deleted_;
}

std::optional<MemoryStore::Row> MemoryStore::account(const std::string& email) const {
  const std::lock_guard lock(mutex_);
  const auto found = accounts_.find(email);
  return found == accounts_.end() ? std::nullopt : std::optional(found->second);
}

std::size_t MemoryStore::sessionCount() const {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<std::string> MemoryStore::sessionAccount(const std::string& token) const {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(token);
  return found == sessions_.end() ? std::nullopt : std::optional(found->second);
}

std::chrono::seconds MemoryStore::lastLifetime() const {
  const std::lock_guard lock(mutex_);
  return lastLifetime_;
}

// The caller holds mutex_. The call is counted before the planted error is looked up, so failed
// calls count too.
Error MemoryStore::enter(Op op) {
  ++calls_[op];
  const auto found = failures_.find(op);
  return found == failures_.end() ? Error() : found->second;
}

// Searches every row because the map is keyed by email. The pointer leads into accounts_, so it is
// used only while the caller holds the lock.
const MemoryStore::Row* MemoryStore::byId(std::string_view id) const {
  for (const auto& [email, row] : accounts_) {
    if (row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

Task<Result<domain::Account>> MemoryStore::AccountBySession(Context&, std::string_view token) {
  const std::lock_guard lock(mutex_);
  // Noted before enter, so the token shows up even when the operation is made to fail.
  presented_.emplace_back(token);
  if (const Error failure = enter(Op::kAccountBySession)) {
    co_return failure;
  }
  const auto session = sessions_.find(std::string(token));
  if (session == sessions_.end()) {
    static const Error nil = Error::New("redis: nil", ErrNotFound());
    co_return nil;
  }
  const Row* row = byId(session->second);
  // A session does not outlive its account's standing: after setStatus changes "active" to
  // something else, the token is still found but gives no account.
  if (row == nullptr || row->status != "active") {
    co_return noRows();
  }
  co_return domain::Account{row->id, row->email, row->role};
}

Task<Result<domain::LoginAccount>> MemoryStore::AccountForLogin(Context&, std::string_view email) {
  const std::lock_guard lock(mutex_);
  if (const Error failure = enter(Op::kAccountForLogin)) {
    co_return failure;
  }
  const auto found = accounts_.find(std::string(email));
  if (found == accounts_.end() || found->second.status != "active") {
    co_return noRows();
  }
  const Row& row = found->second;
  co_return domain::LoginAccount{{row.id, row.email, row.role}, row.passwordHash};
}

Task<Result<domain::AccountOverview>> MemoryStore::AccountOverview(Context&,
                                                                   std::string_view accountID) {
  const std::lock_guard lock(mutex_);
  if (const Error failure = enter(Op::kAccountOverview)) {
    co_return failure;
  }
  const Row* row = byId(accountID);
  if (row == nullptr) {
    co_return noRows();
  }
  // No entry and a stored nullopt both come out as no subscription.
  const auto subscription = subscriptions_.find(row->email);
  co_return domain::AccountOverview{
      row->email, row->role,
      subscription == subscriptions_.end() ? std::nullopt : subscription->second};
}

Task<Result<domain::AdminOverview>> MemoryStore::AdminOverview(Context&) {
  const std::lock_guard lock(mutex_);
  if (const Error failure = enter(Op::kAdminOverview)) {
    co_return failure;
  }
  co_return counters_;
}

Task<Result<domain::Account>> MemoryStore::CreateAccount(Context&, std::string_view email,
                                                         std::string_view passwordHash) {
  const std::lock_guard lock(mutex_);
  if (const Error failure = enter(Op::kCreateAccount)) {
    co_return failure;
  }
  // Check and insert happen under one lock, so of two calls with the same email only one creates
  // the account. A refused call uses up no id.
  if (accounts_.contains(std::string(email))) {
    co_return domain::ErrAccountAlreadyExists();
  }
  Row row{std::to_string(nextId_++), std::string(email), "user", std::string(passwordHash),
          "active"};
  accounts_[row.email] = row;
  co_return domain::Account{row.id, row.email, row.role};
}

Task<Error> MemoryStore::CreateSession(Context&, std::string_view token, std::string_view accountID,
                                       std::chrono::seconds lifetime) {
  const std::lock_guard lock(mutex_);
  if (const Error failure = enter(Op::kCreateSession)) {
    co_return Error::Wrap("create session: ", failure);
  }
  // A token already present is moved to the new account. The lifetime is only noted for
  // lastLifetime; no session expires here.
  sessions_[std::string(token)] = std::string(accountID);
  lastLifetime_ = lifetime;
  co_return Error();
}

Task<Error> MemoryStore::DeleteSession(Context&, std::string_view token) {
  const std::lock_guard lock(mutex_);
  deleted_.emplace_back(token);
  if (const Error failure = enter(Op::kDeleteSession)) {
    co_return failure;
  }
  // Erasing an unknown token does nothing, so deleting twice succeeds both times.
  sessions_.erase(std::string(token));
  co_return Error();
}

}  // namespace qora::support
