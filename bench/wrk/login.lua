-- wrk script: logs in as the benchmark's accounts in turn and counts the logins answered with
-- 200. The accounts come from the environment: BENCH_LOGIN_EMAIL, a printf format with one %d
-- (1 to BENCH_LOGIN_ACCOUNTS), and BENCH_PASSWORD. With BENCH_CLIENTS, a printf format with one
-- %d, each request names another of 250 client addresses in X-Forwarded-For, as real users
-- behind a proxy would.

local email_format = os.getenv("BENCH_LOGIN_EMAIL")
local accounts = tonumber(os.getenv("BENCH_LOGIN_ACCOUNTS"))
local password = os.getenv("BENCH_PASSWORD")
local clients = os.getenv("BENCH_CLIENTS")
local headers = { ["Content-Type"] = "application/json" }

local threads = {}
local turn = 0
logins_ok = 0

function setup(thread)
  table.insert(threads, thread)
end

function request()
  turn = turn + 1
  if clients then
    headers["X-Forwarded-For"] = string.format(clients, turn % 250 + 1)
  end
  local body = string.format('{"email":"%s","password":"%s"}',
    string.format(email_format, turn % accounts + 1), password)
  return wrk.format("POST", "/v1/auth/login", headers, body)
end

function response(status, response_headers, body)
  if status == 200 then
    logins_ok = logins_ok + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("logins_ok")
  end
  io.write(string.format("logins_ok %d\n", total))
end
