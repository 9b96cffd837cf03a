// Registration and login: one handler, told apart by the register flag.

#include <array>
#include <chrono>

#include "base/log.hpp"
#include "httpapi/account_routes.hpp"
#include "httpapi/client_key.hpp"
#include "httpapi/cookie.hpp"
#include "httpapi/credentials/credential_decoder.hpp"
#include "httpapi/credentials/email.hpp"
#include "httpapi/credentials/password.hpp"
#include "httpapi/messages.hpp"
#include "httpapi/respond.hpp"
#include "httpapi/session_token.hpp"
#include "httpapi/store_failure.hpp"

namespace qora::httpapi {

namespace {

constexpr std::size_t kBodyLimit = 16384;
constexpr std::chrono::seconds kSessionLifetime{30 * 24 * 60 * 60};

using messages::kAccountUnavailable;
using messages::kBadCredentials;
using messages::kBadRequest;
using messages::kEmailTaken;
using messages::kWrongCredentials;

// The password workers would not get to this request in time: try again once they have.
void refuseBusy(http::Response& w, const PasswordHasher& passwords, std::string_view client) {
  const auto wait = std::chrono::ceil<std::chrono::seconds>(passwords.expectedWait(client));
  w.header().set("Retry-After", std::to_string(std::max<std::int64_t>(1, wait.count())));
  writeError(w, 503, kAccountUnavailable);
}

// Reads the body through the cap and decodes its first JSON value.
Task<std::optional<CredentialRequest>> readCredentials(http::Response& w, http::Request& r) {
  CredentialDecoder decoder;
  std::array<char, 4096> chunk;
  std::size_t total = 0;
  CredentialDecoder::Status status = CredentialDecoder::Status::kNeedMore;
  while (status == CredentialDecoder::Status::kNeedMore) {
    // One byte more than the cap allows tells a body that goes on past it.
    const std::size_t room = std::min(chunk.size(), kBodyLimit + 1 - total);
    const Result<std::size_t> read = co_await r.body().read(std::span(chunk.data(), room));
    if (!read) {
      co_return std::nullopt;
    }
    if (*read == 0) {
      status = decoder.finish();
      break;
    }
    const std::size_t within = std::min(*read, kBodyLimit - total);
    total += *read;
    status = decoder.feed(std::string_view(chunk.data(), within));
    if (status == CredentialDecoder::Status::kNeedMore && total > kBodyLimit) {
      w.closeAfterReply();  // the rest of an oversized body is not worth reading
      co_return std::nullopt;
    }
  }
  if (status != CredentialDecoder::Status::kDone) {
    co_return std::nullopt;
  }
  co_return decoder.take();
}

Task<void> serveCredentials(bool register_, const AccountDeps& deps, http::Response& w,
                            http::Request& r, LoginThrottle::Ticket& ticket) {
  std::optional<CredentialRequest> credentials = co_await readCredentials(w, r);
  if (!credentials) {
    writeError(w, 400, kBadRequest);
    co_return;
  }
  const std::string email = normalizeEmail(credentials->email);
  const std::string& password = credentials->password;
  if (!isValidEmail(email) || !isValidPassword(password)) {
    writeError(w, 400, kBadCredentials);
    co_return;
  }
  // bcrypt would read such a password only up to the NUL: never hash or compare a prefix.
  if (password.find('\0') != std::string::npos) {
    writeError(w, register_ ? 400 : 401, register_ ? kBadCredentials : kWrongCredentials);
    co_return;
  }
  const std::string client = clientKey(r, *deps.trustedProxies);
  // Before any hash: a refused attempt costs the workers nothing.
  if (deps.throttle != nullptr &&
      !co_await deps.throttle->admit(w, r, client, register_ ? std::string_view() : email,
                                     ticket)) {
    co_return;
  }

  domain::Account account;
  if (register_) {
    const Result<std::string> hash = co_await deps.passwords->hash(r.context(), client, password);
    if (!hash && hash.error() == PasswordHasher::ErrOverloaded()) {
      refuseBusy(w, *deps.passwords, client);
      co_return;
    }
    if (!hash) {
      writeError(w, 500, kAccountUnavailable);
      co_return;
    }
    Result<domain::Account> created = co_await deps.store.CreateAccount(r.context(), email, *hash);
    if (!created) {
      if (created.error().Is(domain::ErrAccountAlreadyExists())) {
        writeError(w, 409, kEmailTaken);
        co_return;
      }
      logStoreFailure(r, "account operation", created.error());
      writeError(w, 500, kAccountUnavailable);
      co_return;
    }
    account = std::move(*created);
  } else {
    Result<domain::LoginAccount> found = co_await deps.store.AccountForLogin(r.context(), email);
    if (!found) {
      // Only the store's word that there is no such active account is the user's mistake.
      if (found.error().Is(ErrNotFound())) {
        // As long as a wrong password takes: the timing tells nothing about who has an account.
        const Result<PasswordHasher::Match> compared =
            co_await deps.passwords->compareWithDecoy(r.context(), client, password);
        if (!compared && compared.error() == PasswordHasher::ErrOverloaded()) {
          refuseBusy(w, *deps.passwords, client);
          co_return;
        }
        writeError(w, 401, kWrongCredentials);
        co_return;
      }
      logStoreFailure(r, "find account for login", found.error());
      writeError(w, 500, kAccountUnavailable);
      co_return;
    }
    const Result<PasswordHasher::Match> match =
        co_await deps.passwords->compare(r.context(), client, password, found->PasswordHash);
    if (!match && match.error() == PasswordHasher::ErrOverloaded()) {
      refuseBusy(w, *deps.passwords, client);
      co_return;
    }
    if (!match) {
      writeError(w, 500, kAccountUnavailable);  // the request ended before the comparison ran
      co_return;
    }
    if (*match != PasswordHasher::Match::kYes) {
      writeError(w, 401, kWrongCredentials);
      co_return;
    }
    account = std::move(found->Account);
  }

  const std::optional<std::string> token = newSessionToken();
  if (!token) {
    writeError(w, 500, kAccountUnavailable);
    co_return;
  }
  const Error stored =
      co_await deps.store.CreateSession(r.context(), *token, account.ID, kSessionLifetime);
  if (stored) {
    logStoreFailure(r, "create session", stored);
    writeError(w, 500, kAccountUnavailable);
    co_return;
  }
  deps.metrics->sessionsCreated.add();
  setSessionCookie(w, *token, static_cast<long>(kSessionLifetime.count()), deps.secureCookie);
  writeJSON(w, register_ ? 201 : 200, DataEnvelope<domain::Account>{account});
}

// The outcome, told by the answer: every path above ends in one status. Both families list
// their results in the same order: done, refused for the credentials, invalid, unavailable.
// Throttled attempts are counted by the throttle.
const metrics::Counter& outcomeCounter(bool register_, const AccountMetrics& metrics, int status) {
  const std::array<metrics::Counter, 4>& byResult =
      register_ ? metrics.registrations : metrics.logins;
  if (status == (register_ ? 201 : 200)) {
    return byResult[0];
  }
  if (status == (register_ ? 409 : 401)) {
    return byResult[1];
  }
  return byResult[status == 400 ? 2 : 3];
}

Task<void> serveAndCount(bool register_, const AccountDeps& deps, http::Response& w,
                         http::Request& r) {
  LoginThrottle::Ticket ticket;
  co_await serveCredentials(register_, deps, w, r, ticket);
  if (w.status() == 429) {
    co_return;
  }
  outcomeCounter(register_, *deps.metrics, w.status()).add();
  if (deps.throttle != nullptr) {
    co_await deps.throttle->settle(r.context(), ticket, w.status());
  }
}

}  // namespace

http::Handler accountCredentialHandler(bool register_, AccountDeps deps) {
  return [register_, deps = std::move(deps)](http::Response& w, http::Request& r) {
    return serveAndCount(register_, deps, w, r);
  };
}

}  // namespace qora::httpapi
