-- wrk script: paces each connection to one request every 10 ms, the way a health checker
-- polls, so that the probes measure the server's responsiveness instead of taking its cores.

function delay()
  return 10
end
