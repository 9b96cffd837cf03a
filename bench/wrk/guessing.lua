-- wrk script: a password guesser on one client address (BENCH_ATTACKER, sent as the proxy's
-- X-Forwarded-For), trying wrong passwords on 200 addresses in turn, none of which has an
-- account. Prints how its attempts were answered: wrong (401: a password hash spent on it),
-- throttled (429), busy (503), failed (500) and other.

local headers = { ["Content-Type"] = "application/json",
                  ["X-Forwarded-For"] = os.getenv("BENCH_ATTACKER") }
local threads = {}
local turn = 0
wrong, throttled, busy, failed, other = 0, 0, 0, 0, 0

function setup(thread)
  table.insert(threads, thread)
end

function request()
  turn = turn % 200 + 1
  local body = string.format('{"email":"victim-%d@bench.example","password":"guess-%07d"}',
    turn, math.random(1000000))
  return wrk.format("POST", "/v1/auth/login", headers, body)
end

function response(status, response_headers, body)
  if status == 401 then
    wrong = wrong + 1
  elseif status == 429 then
    throttled = throttled + 1
  elseif status == 503 then
    busy = busy + 1
  elseif status == 500 then
    failed = failed + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local totals = { wrong = 0, throttled = 0, busy = 0, failed = 0, other = 0 }
  for _, thread in ipairs(threads) do
    for name in pairs(totals) do
      totals[name] = totals[name] + thread:get(name)
    end
  end
  for name, count in pairs(totals) do
    io.write(string.format("guesses_%s %d\n", name, count))
  end
end
