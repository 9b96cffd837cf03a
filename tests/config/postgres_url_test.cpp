#include "config/postgres_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qora::config {
namespace {

constexpr const char* kAccepted = "";
constexpr const char* kNotPostgres = "QORA_DATABASE_URL must be a PostgreSQL URL";
constexpr const char* kIncomplete =
    "QORA_DATABASE_URL must include PostgreSQL host, user and database";
constexpr const char* kNoPassword =
    "QORA_DATABASE_URL must include a PostgreSQL password in production";

struct Case {
  std::string url;
  std::string development;  // expected message outside production, empty when accepted
  std::string production;   // expected message in production
};

TEST(ValidatePostgresURL, Rules) {
  const std::vector<Case> cases = {
      {"postgres://qora:local_pass_xy@localhost:5432/qora?sslmode=disable", kAccepted, kAccepted},
      {"postgresql://u:p@db.internal/app", kAccepted, kAccepted},
      {"POSTGRES://u:p@db.internal/app", kAccepted, kAccepted},
      {"PostgreSQL://u:p@db.internal/app", kAccepted, kAccepted},
      {"postgres://u:p@[::1]:5432/app", kAccepted, kAccepted},
      {"postgres://u:p@db.internal/app/", kAccepted, kAccepted},
      {"postgres://u:p@db.internal//app//", kAccepted, kAccepted},
      {"postgres://u:p@:5432/app", kAccepted, kAccepted},  // port alone is a host part
      {"postgres://:p@db.internal/app", kAccepted, kAccepted},
      {"postgres://u:p@db.internal/app?sslmode=bogus", kAccepted, kAccepted},
      {"postgres://u:p%40ss@db.internal/app", kAccepted, kAccepted},
      // libpq's list of servers in the host part.
      {"postgres://u:p@h1:5432,h2:5432/qora?target_session_attrs=read-write", kAccepted, kAccepted},
      {"postgresql://u:p@h1,h2,h3/app", kAccepted, kAccepted},
      {"postgres://u:p@h1:5432,h2/app", kAccepted, kAccepted},
      {"postgres://u:p@[::1]:5432,[fe80::2]:5433,10.0.0.3/app", kAccepted, kAccepted},
      {"postgres://u:p@h1,:5433/app", kAccepted, kAccepted},  // as a lone port above
      {"postgres://u@h1,h2/app", kAccepted, kNoPassword},
      {"postgres://h1,h2/app", kIncomplete, kIncomplete},
      {"postgres://u:p@h1,h2", kIncomplete, kIncomplete},
      {"postgres://u:p@h1,h2/", kIncomplete, kIncomplete},
      {"postgres://u:p@h1,,h2/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@h1,/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@,h2/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@,/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@h1:5432,h2:port/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@h1:x,h2:5432/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@h1,h2:5432:1/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@h1,[::1/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@h1,::1/app", kNotPostgres, kNotPostgres},  // IPv6 needs its brackets
      {"postgres://u:p@h1,x@h2/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@h1,h 2/app", kNotPostgres, kNotPostgres},
      {"mysql://u:p@h1,h2/app", kNotPostgres, kNotPostgres},
      // Scheme and syntax.
      {"mysql://u:p@db.internal/app", kNotPostgres, kNotPostgres},
      {"postgre://u:p@db.internal/app", kNotPostgres, kNotPostgres},
      {"host=localhost user=qora password=x dbname=qora", kNotPostgres, kNotPostgres},
      {"localhost:5432/qora", kNotPostgres, kNotPostgres},
      {"//u:p@db.internal/app", kNotPostgres, kNotPostgres},
      {"", kNotPostgres, kNotPostgres},
      {"postgres://u:p@db.internal/my app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@db.internal:port/app", kNotPostgres, kNotPostgres},
      {"postgres://u:p@db.internal:5432:1/app", kNotPostgres, kNotPostgres},
      {"postgres://u@x@db.internal/app", kNotPostgres, kNotPostgres},
      // Host, user information and database name.
      {"postgres://u:p@db.internal/", kIncomplete, kIncomplete},
      {"postgres://u:p@db.internal", kIncomplete, kIncomplete},
      {"postgres://u:p@db.internal///", kIncomplete, kIncomplete},
      {"postgres://db.internal:5432/app", kIncomplete, kIncomplete},
      {"postgres://u:p@/app", kIncomplete, kIncomplete},
      {"postgres://u@/app?host=/var/run/postgresql", kIncomplete, kIncomplete},
      {"postgres:///app?host=/var/run/postgresql", kIncomplete, kIncomplete},
      {"postgres:u@db.internal/app", kIncomplete, kIncomplete},
      {"postgres://db.internal/", kIncomplete, kIncomplete},  // reported before the password
      // Password, required only in production.
      {"postgres://u@db.internal/app", kAccepted, kNoPassword},
      {"postgres://u:@db.internal/app", kAccepted, kNoPassword},
      {"postgres://@db.internal/app", kAccepted, kNoPassword},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validatePostgresURL(c.url, false).message(), c.development) << c.url;
    EXPECT_EQ(validatePostgresURL(c.url, true).message(), c.production) << c.url << " (production)";
  }
}

}  // namespace
}  // namespace qora::config
