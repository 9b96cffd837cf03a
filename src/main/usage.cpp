#include "main/usage.hpp"

namespace qora {

std::string_view usage() {
  return R"(usage: qora-api [--help | --version]

Serves the QORA account API until SIGINT or SIGTERM. Configured by the environment only:

  QORA_ENV                      development   or production (stricter rules, Secure cookie)
  QORA_HTTP_ADDR                :8080         listen address, host:port
  QORA_PUBLIC_URL               http://localhost:3000
  QORA_DATABASE_URL             postgres://qora:local_pass_xy@localhost:5432/qora?sslmode=disable
                                (pool_max_conns, pool_min_conns and the other pool_ settings in
                                its query)
  QORA_REDIS_ADDR               localhost:6379
  QORA_REDIS_PASSWORD           (none)        taken verbatim
  QORA_CORS_ORIGINS             http://localhost:3000   comma-separated browser origins
  QORA_REDIS_SENTINELS          (none)        comma-separated host:port; finds the master
  QORA_REDIS_MASTER_NAME        qora
  QORA_REDIS_SENTINEL_PASSWORD  (none)
  QORA_METRICS_ADDR             (none)        host:port of the Prometheus listener
  QORA_DRAIN_SECONDS            0             seconds to keep serving, not ready, after a signal
  QORA_ACCESS_LOG               off           on: one record per answered request
  QORA_LOGIN_THROTTLE           off           on: limit logins and registrations, in Redis
  QORA_LOGIN_THROTTLE_ADDRESS   25/300        attempts per client address per seconds
  QORA_LOGIN_THROTTLE_PAIR      5/900         failed logins per account and address per seconds
  QORA_LOGIN_THROTTLE_ACCOUNT   10/60         free failed logins per account / first wait in
                                              seconds, doubled after each further failure
  QORA_TRUSTED_PROXIES          (none)        comma-separated addresses or CIDR ranges whose
                                              X-Forwarded-For names the client

QORA_DATABASE_URL, QORA_REDIS_PASSWORD and QORA_REDIS_SENTINEL_PASSWORD may instead be read from
a file named by the same setting with _FILE appended (QORA_REDIS_PASSWORD_FILE, ...); one final
line end in the file is left out.

Exit status: 0 after a signal, 1 when the configuration is refused or a listener cannot
listen, 2 for an unknown argument.
)";
}

}  // namespace qora
