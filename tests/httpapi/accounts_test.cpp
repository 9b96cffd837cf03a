// The account endpoints over HTTP, with the store in memory: the handlers are the subject.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "httpapi/messages.hpp"
#include "httpapi/password_hasher.hpp"
#include "httpapi/server.hpp"
#include "support/account_requests.hpp"
#include "support/answer_record.hpp"
#include "support/log_capture.hpp"
#include "support/memory_store.hpp"
#include "support/raw_http.hpp"

namespace qora::httpapi {
namespace {

using namespace std::chrono_literals;
using support::errorBody;
using support::MemoryStore;
using support::ParsedResponse;
using support::RawClient;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Op = MemoryStore::Op;

// A regular expression, since the token differs for each session. MatchesRegex must match the
// entire header, so an added, missing or reordered attribute fails. Max-Age is in seconds: 30 days
// of 86400 make 2592000, and the register test expects the store to be given the same lifetime.
const std::string kOpening =
    R"(qora_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax)";
// A literal, compared with ==. Max-Age=0 makes the browser drop its cookie at once.
// SecureAccountsTest spells out its own text, because Secure changes both headers.
const std::string kClearing = "qora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// Whether `response` tells of a session that has ended: 401 with its text, the cookie cleared.
::testing::AssertionResult endedSession(const ParsedResponse& response) {
  // Comparing the whole list, not one header, also demands that Set-Cookie occurs exactly once.
  if (response.status == 401 && response.body == errorBody(httpapi::messages::kSessionExpired) &&
      response.headerValues("Set-Cookie") == std::vector<std::string>{kClearing}) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << response.status << " " << response.body
         << " Set-Cookie: " << response.header("Set-Cookie").value_or("none");
}

// Builds the raw bytes of a request. `extra` holds complete header lines, each with its own \r\n,
// because the \r\n after it is the blank line that ends the head. Content-Length counts bytes, so
// non-ASCII bodies come out right too.
std::string post(std::string_view path, std::string_view body, std::string_view extra = {}) {
  return std::string("POST ") + std::string(path) +
         " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Nothing is escaped here: the arguments go into the JSON text as they stand. Callers use that to
// pass escapes, so "\\t" in C++ source reaches the server as the JSON escape \t and is decoded
// there to a tab. A bare quote in an argument would end the JSON string early.
std::string credentials(std::string_view email, std::string_view password) {
  return R"({"email":")" + std::string(email) + R"(","password":")" + std::string(password) + "\"}";
}

// Whether `response` tells that the store could not be asked: 500 with its text, no cookie.
::testing::AssertionResult unavailable(const ParsedResponse& response) {
  if (support::isUnavailable(response)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << response.status << " " << response.body
         << " Set-Cookie: " << response.header("Set-Cookie").value_or("none");
}

// Takes the token out of an opening cookie. The response must carry one: on the empty fallback
// string substr(13) throws std::out_of_range, and the test fails there.
std::string tokenOf(const ParsedResponse& response) {
  const std::string cookie = response.header("Set-Cookie").value_or("");
  // "qora_session=" is 13 characters, so the token starts at index 13 and runs up to the first
  // semicolon.
  return cookie.substr(13, cookie.find(';') - 13);
}

// googletest builds a new fixture for each test, so each starts with its own store and server.
// Tests set up accounts and failures directly on store_, send raw requests through server_, then
// check both the answer and what the store recorded.
class AccountsTest : public ::testing::Test {
 protected:
  explicit AccountsTest(bool secure = false)
      : server_(
            NewWithOptions(Options{.CORSOrigins = {"https://app.example"},
                                   .Readiness = [](Context&) -> Task<Error> { co_return Error(); },
                                   .Accounts = &store_,
                                   .SecureCookie = secure})
                .Handler()) {}

  // Opens a new connection for each request, so a session carries over from one call to the next
  // only through the cookie the test passes on. Tests that look at the connection itself use
  // RawClient directly.
  ParsedResponse send(const std::string& raw) {
    RawClient client(server_.port());
    auto response = client.roundTrip(raw);
    EXPECT_TRUE(response) << raw;
    // With no response the failure is already recorded, and an empty ParsedResponse lets the test
    // run on instead of dereferencing nothing.
    return response.value_or(ParsedResponse{});
  }

  // An account with a real bcrypt hash of `password`.
  std::string addAccount(const std::string& email, const std::string& password,
                         const std::string& role = "user") {
    // Cost 4 keeps the tests quick: bcrypt's work doubles with each step, so cost 10 would take
    // 2^6 = 64 times as long. The tests about timing and load add their accounts with cost 10
    // themselves.
    return store_.addAccount({.id = "",
                              .email = email,
                              .role = role,
                              .passwordHash = *bcrypt::hash(password, 4),
                              .status = "active"});
  }

  // Declared before server_, which holds a pointer to it. Members are destroyed in reverse order,
  // so the server is gone before the store it uses; swapping the two would break that.
  MemoryStore store_;
  support::TestServer server_;
  support::RecordedApiPort recordedApi_{server_.port()};
};

TEST_F(AccountsTest, RegisterThenMeThenLogoutThenMe) {
  // Blanks around the address and its capitals are there on purpose: the answer and the stored
  // account must both show the trimmed, lower-case form.
  const auto registered =
      send(post("/v1/auth/register", credentials("  New.User@Example.COM ", "correct horse")));
  EXPECT_EQ(registered.status, 201);
  EXPECT_EQ(registered.body, "{\"data\":{\"email\":\"new.user@example.com\",\"role\":\"user\"}}\n");
  ASSERT_EQ(registered.headerValues("Set-Cookie").size(), 1u);
  EXPECT_THAT(*registered.header("Set-Cookie"), MatchesRegex(kOpening));
  EXPECT_EQ(store_.lastLifetime(), std::chrono::seconds(2592000));
  const auto stored = store_.account("new.user@example.com");
  ASSERT_TRUE(stored);
  // A bcrypt hash is 60 characters: the 7 of "$2a$10$", then 53 of salt and digest. The 10 pins
  // the cost that registration uses, unlike the cost 4 of addAccount.
  EXPECT_THAT(stored->passwordHash, MatchesRegex(R"(\$2a\$10\$[./A-Za-z0-9]{53})"));

  const std::string cookie = "Cookie: qora_session=" + tokenOf(registered) + "\r\n";
  const auto me = send(support::get("/v1/me", cookie));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(
      me.body,
      "{\"data\":{\"email\":\"new.user@example.com\",\"role\":\"user\",\"subscription\":null}}\n");

  const auto logout = send(post("/v1/auth/logout", "", cookie));
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(logout.body, "");
  EXPECT_FALSE(logout.header("Content-Type"));
  EXPECT_EQ(logout.headerValues("Set-Cookie"), std::vector<std::string>{kClearing});

  // Sends the old cookie again although logout cleared it, as a client that kept a copy could. The
  // 401 shows that the session itself ended on the server, not just the browser's cookie.
  EXPECT_TRUE(endedSession(send(support::get("/v1/me", cookie))));
}

TEST_F(AccountsTest, LoginFindsTheNormalisedAddressAndGivesIndependentSessions) {
  addAccount("user@example.com", "secret-password");
  const auto first =
      send(post("/v1/auth/login", credentials("USER@example.com", "secret-password")));
  // The address ends in a JSON-escaped tab, which has to be trimmed like a blank before the
  // lookup.
  const auto second =
      send(post("/v1/auth/login", credentials("user@EXAMPLE.com\\t", "secret-password")));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"data\":{\"email\":\"user@example.com\",\"role\":\"user\"}}\n");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(tokenOf(first), tokenOf(second));
  EXPECT_EQ(store_.sessionCount(), 2u);
  // Differs from the stored address only in capitals, so a 409 here shows that registration
  // compares normalised addresses as login does.
  const auto again =
      send(post("/v1/auth/register", credentials("User@Example.com", "whatever-pass")));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, errorBody(httpapi::messages::kEmailTaken));
}

// Two kinds of 400 are told apart. `bad` means that the body did not decode: empty, cut off, or a
// value of the wrong JSON type. `invalid` means that it decoded but broke a rule. "null" and "{}"
// are of the second kind: they decode, but leave both fields empty.
TEST_F(AccountsTest, DecodingAndValidationAnswers) {
  const std::string bad = errorBody(httpapi::messages::kBadRequest);
  const std::string invalid = errorBody(httpapi::messages::kBadCredentials);
  // The rows answered 201 show how lenient decoding is: member names match in any case, unknown
  // members are skipped and text after the object is ignored. Password length is counted in bytes:
  // four Chinese characters of 3 bytes give 12 and pass, three give 9 and fail, though both are
  // under ten characters.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 400, bad},
      {"   ", 400, bad},
      {"{", 400, bad},
      {"[]", 400, bad},
      {"\"a@b.c\"", 400, bad},
      {R"({"email":1,"password":"0123456789"})", 400, bad},
      {R"({"email":"a@b.c","password":["0123456789"]})", 400, bad},
      {"null", 400, invalid},
      {"{}", 400, invalid},
      {R"({"email":"a@b.c","password":"012345678"})", 400, invalid},
      {R"({"email":"a@b.c","password":")" + std::string(129, 'p') + "\"}", 400, invalid},
      {R"({"email":"Bob <a@b.c>","password":"0123456789"})", 400, invalid},
      {R"({"email":"\"a b\"@c.d","password":"0123456789"})", 400, invalid},
      {R"j({"email":"a@b.c (x)","password":"0123456789"})j", 400, invalid},
      {R"({"email":"a@b.c","password":"0123456789\u0000x"})", 400, invalid},
      {R"({"EMAIL":"x@y.z","Password":"0123456789","extra":{"deep":[1,2]}} trailing)", 201, ""},
      {R"({"email":"short@pw.cn","password":"密码密码"})", 201, ""},     // 12 bytes
      {R"({"email":"three@pw.cn","password":"密码密"})", 400, invalid},  // 9 bytes
      {R"({"email":"host@localhost","password":"0123456789"})", 201, ""},
  };
  for (const auto& c : cases) {
    const auto response = send(post("/v1/auth/register", c.body));
    EXPECT_EQ(response.status, c.status) << c.body;
    // An empty `answer` marks a row that succeeds; its body is not compared. Refused rows must
    // also set no cookie.
    if (!c.answer.empty()) {
      EXPECT_EQ(response.body, c.answer) << c.body;
      EXPECT_FALSE(response.header("Set-Cookie")) << c.body;
    }
  }
  // Three rows expect 201, so three calls mean that no refused body reached the store.
  EXPECT_EQ(store_.calls(Op::kCreateAccount), 3);
}

TEST_F(AccountsTest, BodyCapClosesTheConnection) {
  RawClient client(server_.port());
  // Content-Length is right for these bytes, but the JSON string never closes. The decoder
  // therefore keeps asking for more until it meets the cap, which the next test places at 16384
  // bytes.
  std::string unfinished = R"({"email":"a@b.c","password":")" + std::string(20000, 'p');
  client.send(post("/v1/auth/register", unfinished));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, errorBody(httpapi::messages::kBadRequest));
  EXPECT_EQ(response->header("Connection"), "close");
  // The rest of a body that was not read to its end would otherwise be taken for the start of the
  // next request on this connection.
  EXPECT_TRUE(client.closedByServer());

  // A complete object within the cap, then more than the cap of other bytes, is fine.
  RawClient other(server_.port());
  // Decoding stops at the closing brace, long before the cap, so the 20000 blanks after it do not
  // count against the object.
  const auto fine = other.roundTrip(
      post("/v1/auth/register", credentials("cap@b.c", "0123456789") + std::string(20000, ' ')));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 201);
}

// A login body of exactly `size` bytes whose value ends at its last byte, in one of a few shapes.
std::string loginBodyOfSize(std::string_view shape, std::size_t size) {
  const std::string fields = R"("email":"nobody@example.test","password":"1234567890")";
  std::string body;
  if (shape == "long member") {
    body = "{" + fields + R"(,"pad":")";
    // The 2 leaves room for the closing quote and brace. For 8192 bytes the text so far is 62
    // long, so 8128 letters follow.
    body += std::string(size - body.size() - 2, 'a') + "\"}";
  } else if (shape == "leading white space") {
    const std::string value = "{" + fields + "}";
    body = std::string(size - value.size(), ' ') + value;
  } else if (shape == "deep nesting") {
    body = "{" + fields + R"(,"deep":)";
    // Half of what is left after the final brace goes to opening brackets and half to closing
    // ones. An odd remainder is made up by one blank in the middle: for 8192 bytes, 8192 - 62 - 1
    // = 8129 gives a depth of 4064 and one blank.
    const std::size_t depth = (size - body.size() - 1) / 2;
    body += std::string(depth, '[') + std::string(size - body.size() - 2 * depth - 1, ' ') +
            std::string(depth, ']') + "}";
  } else {  // many members
    body = "{" + fields;
    // A member takes at most 11 bytes, as the remainder keeps its number to five digits. The loop
    // adds one only while more than 16 bytes are left, so at least 6 remain afterwards: enough for
    // the brace, with the padding below never negative.
    for (int i = 0; body.size() + 16 < size; ++i) {
      body += ",\"m" + std::to_string(i % 100000) + "\":0";
    }
    body += std::string(size - body.size() - 1, ' ') + "}";
  }
  EXPECT_EQ(body.size(), size) << shape;
  return body;
}

// Sends in pieces with a pause between them, so that the server reads the body as it arrives.
void sendInPieces(RawClient& client, std::string_view bytes, std::size_t piece) {
  // `piece` must not be 0, or the loop would never advance. The bytes include the request head, so
  // a piece as large as the body still makes two sends: the first full, the second as long as the
  // head.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    client.send(bytes.substr(at, piece));
    // Single bytes go without a pause: at 1 ms each, a body of 16384 bytes would take over 16
    // seconds.
    if (piece > 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

TEST_F(AccountsTest, CredentialBodiesUpToTheCapDecodeInAnyShapeAndPace) {
  // 16384 is the last size accepted and 16385 the first refused. Sizes around 8192 are there to
  // catch a decoder that goes wrong where a body crosses that length.
  const std::size_t sizes[] = {8100, 8111, 8192, 8193, 8300, 16383, 16384, 16385};
  const std::string_view shapes[] = {"long member", "leading white space", "deep nesting",
                                     "many members"};
  for (const std::string_view shape : shapes) {
    for (const std::size_t size : sizes) {
      // Byte by byte costs most, so only around the two boundaries.
      std::vector<std::size_t> pieces{size, 1000};
      if (size == 8193 || size == 16384) {
        pieces.push_back(1);
      }
      for (const std::size_t piece : pieces) {
        const std::string request = post("/v1/auth/login", loginBodyOfSize(shape, size));
        RawClient client(server_.port());
        sendInPieces(client, request, piece);
        const auto response = client.read();
        const std::string what = std::string(shape) + ", " + std::to_string(size) +
                                 " bytes in pieces of " + std::to_string(piece);
        ASSERT_TRUE(response) << what;
        if (size <= 16384) {
          // Nobody has registered this address, so 401 is the sign of success here: the body was
          // decoded, passed validation and got as far as the credential check. In the deepest case
          // that means skipping an unknown member of 8160 nested arrays.
          EXPECT_EQ(response->status, 401) << what;
          EXPECT_EQ(response->body, errorBody(httpapi::messages::kWrongCredentials)) << what;
        } else {
          EXPECT_EQ(response->status, 400) << what;
          EXPECT_EQ(response->body, errorBody(httpapi::messages::kBadRequest)) << what;
          EXPECT_EQ(response->header("Connection"), "close") << what;
        }
      }
    }
  }
}

// bcrypt reads no more than 72 bytes of a password. Registration accepts 100 bytes, and a login
// that agrees in the first 72 succeeds whatever follows. With 71 letters and an X the difference
// falls on byte 72, the last one that counts, so it is refused.
TEST_F(AccountsTest, LongPasswordsUseTheirFirst72Bytes) {
  const std::string password(100, 'L');
  EXPECT_EQ(send(post("/v1/auth/register", credentials("long@pw.cn", password))).status, 201);
  EXPECT_EQ(send(post("/v1/auth/login", credentials("long@pw.cn", password))).status, 200);
  EXPECT_EQ(send(post("/v1/auth/login", credentials("long@pw.cn", std::string(72, 'L') + "other")))
                .status,
            200);
  EXPECT_EQ(
      send(post("/v1/auth/login", credentials("long@pw.cn", std::string(71, 'L') + "X"))).status,
      401);
}

// Status and text must not differ between the causes, or the answer would tell a stranger which
// addresses have an account and which are suspended.
TEST_F(AccountsTest, LoginFailuresAreAllTheSame401) {
  addAccount("user@example.com", "right-password");
  store_.addAccount({.id = "",
                     .email = "des@example.com",
                     .role = "user",
                     .passwordHash = "abJnggxhB/yWI",
                     .status = "active"});
  store_.addAccount({.id = "",
                     .email = "off@example.com",
                     .role = "user",
                     .passwordHash = *bcrypt::hash("right-password", 4),
                     .status = "suspended"});
  support::LogCapture log;
  // The third body holds the right password followed by a NUL and one more character. A comparison
  // that stopped at the NUL would let it in. The last has the right password, but the account is
  // suspended.
  for (const std::string& body : {credentials("nobody@example.com", "right-password"),
                                  credentials("user@example.com", "wrong-password"),
                                  credentials("user@example.com", "right-password\\u0000x"),
                                  credentials("des@example.com", "right-password"),
                                  credentials("off@example.com", "right-password")}) {
    const auto response = send(post("/v1/auth/login", body));
    EXPECT_EQ(response.status, 401) << body;
    EXPECT_EQ(response.body, errorBody(httpapi::messages::kWrongCredentials)) << body;
    EXPECT_FALSE(response.header("Set-Cookie"));
  }
  // Refused logins are ordinary answers and leave no log line, not even the account whose stored
  // hash is not a bcrypt one.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(store_.sessionCount(), 0u);
}

// Equal texts are not enough if the time differs: answering without a comparison when there is no
// usable account would reveal which addresses exist. The test compares a wrong password with an
// unknown address, a suspended account and an account without a hash.
TEST_F(AccountsTest, EveryRefusedLoginCostsOneComparisonOfTheRealCost) {
  const auto withRealCost = [&](const std::string& email, const std::string& status,
                                const std::optional<std::string>& hash) {
    // std::nullopt asks for a real hash of cost 10, the cost registration uses. An empty string is
    // a given value, so it is stored as it is and makes the account without a hash.
    store_.addAccount({.id = "",
                       .email = email,
                       .role = "user",
                       .passwordHash = hash.value_or(*bcrypt::hash("right-password", 10)),
                       .status = status});
  };
  withRealCost("user@example.com", "active", std::nullopt);
  withRealCost("off@example.com", "suspended", std::nullopt);
  withRealCost("nohash@example.com", "active", "");
  const std::vector<std::string> classes = {"user@example.com", "nobody@example.com",
                                            "off@example.com", "nohash@example.com"};
  // One login that is not timed, so that work done only on first use does not count against the
  // first class measured.
  send(post("/v1/auth/login", credentials("warm@example.com", "wrong-password")));
  std::map<std::string, std::vector<double>> took;
  for (int round = 0; round < 15; ++round) {
    // Taking the classes in turn within a round spreads a slow spell of the machine over all of
    // them, rather than over just one.
    for (const std::string& email : classes) {
      const auto started = std::chrono::steady_clock::now();
      const auto answer = send(post("/v1/auth/login", credentials(email, "wrong-password")));
      took[email].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, errorBody(httpapi::messages::kWrongCredentials));
    }
  }
  // Takes a copy, so sorting leaves the samples alone. Of 15 values it returns index 7, the middle
  // one, which a few slow outliers do not move.
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double wrongPassword = median(took["user@example.com"]);
  for (const std::string& email : classes) {
    const double ms = median(took[email]);
    std::cout << "[ timing ] " << email << ": median " << ms << " ms\n";
    // Not a speed limit: how the classes compare with one another on the same machine.
    EXPECT_NEAR(ms / wrongPassword, 1.0, 0.1) << email;
  }
}

TEST(SwampedPasswordWorkers, LoginsThatWouldMissTheirDeadlineAre503WithRetryAfterAtOnce) {
  MemoryStore store;
  // Cost 10 makes each comparison slow enough for the queue to outgrow the deadline.
  store.addAccount({.id = "",
                    .email = "user@example.com",
                    .role = "user",
                    .passwordHash = *bcrypt::hash("right-password", 10),
                    .status = "active"});
  // A deadline of 500 ms: a few comparisons per worker fit in it, a crowd does not.
  support::TestServer server(
      newServer(Options{.CORSOrigins = {},
                        .Readiness = [](Context&) -> Task<Error> { co_return Error(); },
                        .Accounts = &store},
                500ms)
          .Handler());
  // Scales with the size of the machine, so that the load per worker stays alike: a default size
  // of 8 gives 320 logins at once.
  const int crowd = 40 * static_cast<int>(LoopGroup::defaultSize());
  std::vector<std::future<std::optional<ParsedResponse>>> answers;
  for (int i = 0; i < crowd; ++i) {
    // std::launch::async gives each login its own thread. The client waits 10 s, far beyond the
    // server's 500 ms, so late answers are still counted. `answers` is declared after `server`,
    // and futures from std::async wait for their task when destroyed, so no thread outlives the
    // server even if an assertion leaves the test early.
    answers.push_back(std::async(std::launch::async, [&server] {
      RawClient client(server.port(), 10s);
      return client.roundTrip(
          post("/v1/auth/login", credentials("user@example.com", "wrong-pass")));
    }));
  }
  std::map<int, int> statuses;
  for (auto& answer : answers) {
    const std::optional<ParsedResponse> response = answer.get();
    ASSERT_TRUE(response);
    ++statuses[response->status];
    if (response->status == 503) {
      EXPECT_EQ(response->body,
                R"({"error":")" + std::string(messages::kAccountUnavailable) + "\"}\n");
      // A missing header reads as 0 and fails the check below, so each 503 must name a wait of at
      // least one second.
      const int retryAfter = std::stoi(response->header("Retry-After").value_or("0"));
      EXPECT_GE(retryAfter, 1);
    }
  }
  // Both must occur: some logins were compared and refused, others were turned away. With no 401
  // the server would be refusing everybody; with no 503 the load would have been too small to test
  // anything.
  EXPECT_GT(statuses[401], 0);
  EXPECT_GT(statuses[503], 0);
  // Admission predicts from how fast the workers have been; when other work on the machine
  // slows them after that, a few admitted ones still miss. Without the prediction most of the
  // crowd would wait until its deadline.
  EXPECT_LE(statuses[500], crowd / 10) << "most of those that could not be served in time were "
                                          "told at once";
}

TEST_F(AccountsTest, LoginWhileTheStoreCannotBeAskedAnswers500NotAWrongPassword) {
  addAccount("user@example.com", "right-password");
  support::LogCapture log;
  store_.fail(Op::kAccountForLogin, Error::New("database: context deadline exceeded"));
  EXPECT_TRUE(
      unavailable(send(post("/v1/auth/login", credentials("user@example.com", "right-password")))));
  const auto logged = log.withMessage("find account for login");
  // The pattern ends in the closing brace, so nothing follows the error in the log line. The
  // address must not appear anywhere in it.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr(R"("level":"ERROR","msg":"find account for login",)"
                                   R"("error":"database: context deadline exceeded"})"));
  EXPECT_THAT(logged[0], ::testing::Not(HasSubstr("user@example.com")));
  EXPECT_EQ(store_.sessionCount(), 0u);
}

TEST_F(AccountsTest, StoreFailuresAnswer500) {
  support::LogCapture log;
  store_.fail(Op::kCreateAccount, Error::New("connection refused"));
  EXPECT_TRUE(unavailable(send(post("/v1/auth/register", credentials("a@b.c", "0123456789")))));
  const auto logged = log.withMessage("account operation");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(
      logged[0],
      HasSubstr(R"("level":"ERROR","msg":"account operation","error":"connection refused"})"));

  // A taken address wrapped by the store is still the taken address.
  store_.fail(Op::kCreateAccount,
              Error::Wrap("create account: ", domain::ErrAccountAlreadyExists()));
  EXPECT_EQ(send(post("/v1/auth/register", credentials("a@b.c", "0123456789"))).status, 409);

  addAccount("user@example.com", "right-password");
  store_.fail(Op::kCreateSession, Error::New("redis down"));
  EXPECT_TRUE(
      unavailable(send(post("/v1/auth/login", credentials("user@example.com", "right-password")))));
  ASSERT_EQ(log.withMessage("create session").size(), 1u);
  EXPECT_THAT(log.withMessage("create session")[0],
              HasSubstr(R"("error":"create session: redis down"})"));
  // One line for each of the two real failures. The taken address is an answer, not a fault, and
  // adds none.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(AccountsTest, SessionLookupTellsAGoneSessionFromAStoreThatCannotBeAsked) {
  addAccount("user@example.com", "right-password");
  const std::string cookie =
      "Cookie: qora_session=" +
      tokenOf(send(post("/v1/auth/login", credentials("user@example.com", "right-password")))) +
      "\r\n";
  support::LogCapture log;
  // `cleared` follows from what the failure says. A session that is not found, even when the error
  // is wrapped, ends with the cookie removed. When the store could not answer, the cookie stays,
  // as clearing it would log people out because of an outage.
  const struct {
    Error failure;
    int status;
    bool cleared;
  } cases[] = {
      // Answers about the session itself.
      {Error::New("redis: nil", ErrNotFound()), 401, true},
      {Error::Wrap("lookup: ", Error::New("no rows in result set", ErrNotFound())), 401, true},
      // Failures to ask.
      {Error::New("redis: i/o timeout"), 500, false},
      {Error::Wrap("database: ", ErrDeadlineExceeded()), 500, false},
      {Error::New("NOAUTH Authentication required."), 500, false},
  };
  for (const auto& c : cases) {
    store_.fail(Op::kAccountBySession, c.failure);
    // Both paths go through the same session lookup, so the failure set above, which stays in
    // force until replaced, must give the same answer on each.
    for (const char* path : {"/v1/me", "/v1/admin/overview"}) {
      const auto response = send(support::get(path, cookie));
      EXPECT_EQ(response.status, c.status) << c.failure.message() << " " << path;
      EXPECT_EQ(response.body, errorBody(c.status == 401 ? messages::kSessionExpired
                                                         : messages::kAccountUnavailable))
          << c.failure.message();
      EXPECT_EQ(response.headerValues("Set-Cookie").size(), c.cleared ? 1u : 0u)
          << c.failure.message();
    }
  }
  // Each failure to ask was logged (the same one twice within a second only once), each answer
  // was not.
  EXPECT_EQ(log.withMessage("find session account").size(), 3u);
  EXPECT_EQ(log.lines().size(), 3u);
  // Once the store answers again, the same cookie works.
  store_.fail(Op::kAccountBySession, Error());
  EXPECT_EQ(send(support::get("/v1/me", cookie)).status, 200);
}

TEST_F(AccountsTest, SessionCookieReading) {
  const std::string id = addAccount("user@example.com", "right-password");
  // `presented` is the token the store should be asked about, or nullopt if it should not be asked
  // at all. The name is case-sensitive, a value with a forbidden character is skipped in favour of
  // the next cookie of that name, and the first usable one wins. An empty value still counts as
  // presented.
  const struct {
    std::string cookies;  // header lines
    std::optional<std::string> presented;
  } cases[] = {
      {"", std::nullopt},
      {"Cookie: other=1; another=2\r\n", std::nullopt},
      {"Cookie: QORA_SESSION=tok\r\n", std::nullopt},
      {"Cookie: qora_session=\r\n", ""},
      {"Cookie: qora_session\r\n", ""},
      {"Cookie: a=1;  qora_session = tok ; b=2\r\n", " tok"},  // the value keeps its inner blank
      {"Cookie: qora_session=\"quoted\"\r\n", "quoted"},
      {"Cookie: qora_session=bad\\value; qora_session=good\r\n", "good"},
      {"Cookie: qora_session=in\"ner; qora_session=second\r\n", "second"},
      {"Cookie: x=1\r\nCookie: qora_session=second-line\r\n", "second-line"},
      {"Cookie: qora_session=first; qora_session=second\r\n", "first"},
      {"Cookie: qora_session=caf\xc3\xa9\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The list of tokens grows over the whole test, so each row checks only by how much it grew.
    const std::size_t before = store_.presentedTokens().size();
    const auto response = send(support::get("/v1/me", c.cookies));
    EXPECT_EQ(response.status, 401) << c.cookies;
    const auto presented = store_.presentedTokens();
    if (!c.presented) {
      EXPECT_EQ(presented.size(), before) << c.cookies;
      // Without a usable cookie the text is a different one and nothing is cleared. A token
      // unknown to the store gets the answer for an ended session instead.
      EXPECT_EQ(response.body, errorBody(httpapi::messages::kNotLoggedIn));
      EXPECT_FALSE(response.header("Set-Cookie"));
    } else {
      ASSERT_EQ(presented.size(), before + 1) << c.cookies;
      EXPECT_EQ(presented.back(), *c.presented) << c.cookies;
      EXPECT_TRUE(endedSession(response)) << c.cookies;
    }
  }
}

TEST_F(AccountsTest, CookieLimitCountsPairsOfAllLines) {
  addAccount("limit@example.com", "right-password");
  const std::string token =
      tokenOf(send(post("/v1/auth/login", credentials("limit@example.com", "right-password"))));
  const auto withPairs = [&](int fillers) {
    std::string line = "Cookie: qora_session=" + token;
    for (int i = 0; i < fillers; ++i) {
      line += "; f" + std::to_string(i) + "=1";
    }
    return send(support::get("/v1/me", line + "\r\n"));
  };
  // The session cookie is a pair too: 2999 fillers make 3000, and 3000 make 3001.
  EXPECT_EQ(withPairs(2999).status, 200);  // 3000 pairs are still read
  const auto over = withPairs(3000);
  // The session pair comes first in the line and is still ignored, so going over the limit
  // discards the cookies as a whole rather than just the surplus.
  EXPECT_EQ(over.status, 401);
  EXPECT_EQ(over.body, errorBody(httpapi::messages::kNotLoggedIn));
}

TEST_F(AccountsTest, OverviewsAnswers) {
  support::LogCapture log;
  addAccount("user@example.com", "right-password");
  addAccount("boss@example.com", "right-password", "admin");
  const auto cookieFor = [&](const std::string& email) {
    const auto login = send(post("/v1/auth/login", credentials(email, "right-password")));
    return "Cookie: qora_session=" + tokenOf(login) + "\r\n";
  };
  const std::string user = cookieFor("user@example.com");
  const std::string boss = cookieFor("boss@example.com");

  for (const char* path : {"/v1/me", "/v1/admin/overview"}) {
    const auto anonymous = send(support::get(path));
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, errorBody(httpapi::messages::kNotLoggedIn));
  }
  store_.setSubscription("user@example.com",
                         domain::Subscription{.Status = "active",
                                              .Plan = "Pro",
                                              .ExpiresAt = Timestamp{1'767'225'600, 0, 0},
                                              .TrafficUsedBytes = 5,
                                              .TrafficLimitBytes = std::nullopt,
                                              .URL = ""});
  EXPECT_EQ(
      send(support::get("/v1/me", user)).body,
      R"({"data":{"email":"user@example.com","role":"user","subscription":{"status":"active","plan":"Pro","expires_at":"2026-01-01T00:00:00Z","traffic_used_bytes":5,"traffic_limit_bytes":null}}})"
      "\n");

  // The role must equal "admin" exactly; a capital or a trailing blank is not enough.
  for (const std::string role : {"Admin", "admin ", "user"}) {
    store_.setRole("user@example.com", role);
    const auto forbidden = send(support::get("/v1/admin/overview", user));
    EXPECT_EQ(forbidden.status, 403) << role;
    EXPECT_EQ(forbidden.body, errorBody(httpapi::messages::kNotAdministrator));
  }
  // The role is checked before the counters are loaded, so the refused requests never asked for
  // them.
  EXPECT_EQ(store_.calls(Op::kAdminOverview), 0);
  store_.setRole("user@example.com", "admin");  // takes effect without a new login
  // 9007199254740993 is 2^53 + 1, the first whole number that a double cannot hold. Passing
  // through one on the way to JSON would turn its last digit into a 2.
  store_.setCounters({9007199254740993, 1, 2, 3});
  EXPECT_EQ(
      send(support::get("/v1/admin/overview", user)).body,
      R"({"data":{"users":9007199254740993,"pending_orders":1,"active_vpn_accounts":2,"open_outbox_events":3}})"
      "\n");
  EXPECT_TRUE(log.lines().empty());

  // The text resembles that of a missing row, but the error does not carry ErrNotFound, so it
  // counts as a failure of the store.
  store_.fail(Op::kAccountOverview, Error::New("no rows in result set"));
  EXPECT_TRUE(unavailable(send(support::get("/v1/me", boss))));
  store_.fail(Op::kAdminOverview, Error::New("load admin overview: timeout"));
  // The counters have an error text of their own, which is why unavailable() is not used here.
  const auto adminFailed = send(support::get("/v1/admin/overview", boss));
  EXPECT_EQ(adminFailed.status, 500);
  EXPECT_EQ(adminFailed.body, errorBody(httpapi::messages::kCountersUnavailable));
  ASSERT_EQ(log.withMessage("load account overview").size(), 1u);
  EXPECT_THAT(
      log.withMessage("load account overview")[0],
      HasSubstr(
          R"("level":"ERROR","msg":"load account overview","error":"no rows in result set"})"));
  ASSERT_EQ(log.withMessage("load admin overview").size(), 1u);
  EXPECT_THAT(log.withMessage("load admin overview")[0],
              HasSubstr(R"("error":"load admin overview: timeout"})"));

  // Suspending an account ends its open sessions at the next request. The overview failure set
  // above has not been taken back, so a 401 rather than a 500 also shows that the session is
  // checked first.
  store_.setStatus("boss@example.com", "suspended");
  EXPECT_TRUE(endedSession(send(support::get("/v1/me", boss))));
}

TEST_F(AccountsTest, PersonalAnswersAreNeverStoredByCaches) {
  addAccount("user@example.com", "right-password");
  const auto login =
      send(post("/v1/auth/login", credentials("user@example.com", "right-password")));
  const std::string cookie = "Cookie: qora_session=" + tokenOf(login) + "\r\n";
  // Covers successes, refusals and an answer without a body. The rows run in order, and logout has
  // to stay last because it ends the session that the rows with `cookie` rely on.
  const struct {
    std::string request;
    int status;
  } personal[] = {
      {post("/v1/auth/login", credentials("user@example.com", "right-password")), 200},
      {post("/v1/auth/login", credentials("user@example.com", "wrong-password")), 401},
      {post("/v1/auth/register", credentials("new@example.com", "0123456789")), 201},
      {support::get("/v1/me", cookie), 200},
      {support::get("/v1/me"), 401},
      {support::get("/v1/admin/overview", cookie), 403},
      {post("/v1/auth/logout", "", cookie), 204},
  };
  for (const auto& c : personal) {
    const auto response = send(c.request);
    EXPECT_EQ(response.status, c.status) << c.request;
    EXPECT_EQ(response.header("Cache-Control"), "no-store") << c.request;
  }
  // The public product list is the counterexample: the header belongs to personal answers, not to
  // the server as a whole.
  EXPECT_FALSE(send(support::get("/v1/products")).header("Cache-Control"));
}

TEST_F(AccountsTest, SessionChangesFromAnotherSiteAreRefusedBeforeTheBodyIsRead) {
  addAccount("user@example.com", "right-password");
  // The credentials are right, so nothing but the Origin header can cause the refusals below.
  const std::string body = credentials("user@example.com", "right-password");
  for (const std::string path : {"/v1/auth/login", "/v1/auth/register", "/v1/auth/logout"}) {
    for (const std::string origin : {"https://evil.example", "null", "https://app.example.evil"}) {
      const auto refused = send(post(path, body, "Origin: " + origin + "\r\n"));
      EXPECT_EQ(refused.status, 403) << path << " " << origin;
      EXPECT_EQ(refused.body, errorBody(httpapi::messages::kForeignOrigin));
      EXPECT_FALSE(refused.header("Set-Cookie"));
    }
  }
  EXPECT_EQ(store_.sessionCount(), 0u);
  // The allowed origin, and a client that sends none, are served as before.
  EXPECT_EQ(send(post("/v1/auth/login", body, "Origin: https://app.example\r\n")).status, 200);
  EXPECT_EQ(send(post("/v1/auth/login", body)).status, 200);
  EXPECT_EQ(store_.sessionCount(), 2u);
}

TEST_F(AccountsTest, AnAddressOver254BytesIsTheRulesBadRequest) {
  for (const char* path : {"/v1/auth/register", "/v1/auth/login"}) {
    const auto refused =
        send(post(path, credentials(std::string(3000, 'a') + "@example.com", "0123456789")));
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_EQ(refused.body, errorBody(httpapi::messages::kBadCredentials));
  }
  EXPECT_EQ(store_.calls(Op::kCreateAccount), 0);
  EXPECT_EQ(store_.calls(Op::kAccountForLogin), 0);
}

TEST_F(AccountsTest, Logout204OnlyOnceTheSessionIsGone) {
  // Logging out without a session is no error: the state the client asked for already holds.
  EXPECT_EQ(send(post("/v1/auth/logout", "")).status, 204);
  const auto unknown = send(post("/v1/auth/logout", "", "Cookie: qora_session=gone\r\n"));
  EXPECT_EQ(unknown.status, 204);
  EXPECT_EQ(unknown.headerValues("Set-Cookie"), std::vector<std::string>{kClearing});

  support::LogCapture log;
  store_.fail(Op::kDeleteSession, Error::New("redis: context deadline exceeded"));
  // No cookie cleared: the user can log out again.
  EXPECT_TRUE(unavailable(send(post("/v1/auth/logout", "", "Cookie: qora_session=kept\r\n"))));
  // The logout without a cookie is missing from this list, so it never reached the store. "kept"
  // is in it because the deletion was tried, although it failed.
  EXPECT_EQ(store_.deletedTokens(), (std::vector<std::string>{"gone", "kept"}));
  ASSERT_EQ(log.withMessage("delete session").size(), 1u);
  EXPECT_THAT(
      log.withMessage("delete session")[0],
      HasSubstr(
          R"("level":"ERROR","msg":"delete session","error":"redis: context deadline exceeded"})"));
}

// googletest creates fixtures without arguments, so a setting of the constructor needs a class of
// its own.
class SecureAccountsTest : public AccountsTest {
 protected:
  SecureAccountsTest() : AccountsTest(true) {}
};

TEST_F(SecureAccountsTest, BothCookieHeadersCarrySecure) {
  const auto registered = send(post("/v1/auth/register", credentials("s@b.c", "0123456789")));
  EXPECT_THAT(
      *registered.header("Set-Cookie"),
      MatchesRegex(
          R"(qora_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax)"));
  // No cookie is sent, yet the answer still clears one. Secure has to stand between HttpOnly and
  // SameSite in both headers, as the comparisons depend on the order.
  const auto logout = send(post("/v1/auth/logout", ""));
  EXPECT_EQ(
      logout.headerValues("Set-Cookie"),
      std::vector<std::string>{"qora_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
}

}  // namespace
}  // namespace qora::httpapi
