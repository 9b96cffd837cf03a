// Every answer of the API that a page receives, for the contract check: ordinary answers
// through Playwright, CORS preflights (which Playwright does not report) through the
// DevTools protocol's Network events.
export async function recordAnswers(page, apiUrl) {
  const ordinary = [];
  page.on("response", (response) => {
    if (response.url().startsWith(apiUrl)) {
      const described = describe(response);
      // Read at the end; a failure then fails the contract check, not some other test.
      described.catch(() => {});
      ordinary.push(described);
    }
  });

  const preflights = new Map();
  const preflight = (id) => preflights.get(id) ?? preflights.set(id, {}).get(id);
  const cdp = await page.context().newCDPSession(page);
  cdp.on("Network.requestWillBeSent", ({ requestId, request }) => {
    if (request.method === "OPTIONS" && request.url.startsWith(apiUrl)) {
      Object.assign(preflight(requestId), { method: "OPTIONS", path: new URL(request.url).pathname });
    }
  });
  cdp.on("Network.requestWillBeSentExtraInfo", ({ requestId, headers }) => {
    preflight(requestId).requestHeaders = lowerCased(headers);
  });
  cdp.on("Network.responseReceivedExtraInfo", ({ requestId, statusCode, headers }) => {
    Object.assign(preflight(requestId), { status: statusCode, headers: headerList(headers) });
  });
  await cdp.send("Network.enable");

  // The preflights answered so far, with the request headers that asked for them.
  const answeredPreflights = () =>
    [...preflights.values()].filter((p) => p.method === "OPTIONS" && p.status !== undefined);

  return {
    preflights: answeredPreflights,
    all: async () => [
      ...(await Promise.all(ordinary)),
      ...answeredPreflights().map(({ method, path, status, headers }) => ({
        method, path, status, headers, body: bodyOf(headers),
      })),
    ],
  };
}

async function describe(response) {
  const url = new URL(response.url());
  return {
    method: response.request().method(),
    path: url.pathname,
    status: response.status(),
    headers: (await response.headersArray()).map(({ name, value }) => [name, value]),
    // The browser keeps no body of a 204 to give.
    body: response.status() === 204 ? "" : await response.text(),
  };
}

// The protocol does not report a preflight's body: its length tells whether there was one.
function bodyOf(headers) {
  const length = headers.find(([name]) => name.toLowerCase() === "content-length")?.[1] ?? "0";
  return length === "0" ? "" : `(a body of ${length} bytes)`;
}

// The protocol joins repeated header lines with line feeds.
function headerList(headers) {
  return Object.entries(headers).flatMap(([name, value]) =>
    value.split("\n").map((line) => [name, line]),
  );
}

function lowerCased(headers) {
  return Object.fromEntries(Object.entries(headers).map(([name, value]) => [name.toLowerCase(), value]));
}
