// api/openapi.yaml against the server: the document is valid OpenAPI 3.1, the server serves
// exactly its routes, and an answer of every documented status, and of the kinds the document
// describes outside its route table, matches it.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { Validator } from "@seriousme/openapi-schema-validator";
import { parse } from "yaml";
import { recordSecret, startApi } from "./support/api_server.js";
import { assertMatchesContract, loadContract } from "./support/contract.js";
import { addSubscription, holdInTransaction, setRole, throwawaySchema } from "./support/database.js";
import { contractFile } from "./support/environment.js";
import { headerValues, json, send, sendRaw } from "./support/http_client.js";
import { freePort } from "./support/ports.js";

const origin = "http://localhost:3000";
const password = "correct horse battery";
// CONNECT is left out: Node's client turns it into a tunnel instead of a request.
const methods = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "TRACE"];

test("the document is valid OpenAPI 3.1", async () => {
  const validator = new Validator();
  const result = await validator.validate(parse(await readFile(contractFile, "utf8")));
  assert.deepEqual(result, { valid: true });
  assert.equal(validator.version, "3.1");
});

describe("the server against the document", () => {
  let contract;
  let api;
  // The same server with PostgreSQL, then Redis, out of reach.
  let withoutDatabase;
  let withoutRedis;
  // The same server on a search path where the counters' tables cannot be read: sessions and
  // accounts work, the counters query fails.
  let unreadableCounters;
  let withoutCounters;

  before(async () => {
    recordSecret(password);
    contract = await loadContract();
    api = await startApi({ corsOrigins: [origin] });
    const closedPort = await freePort();
    const database = new URL(process.env.QORA_TEST_DATABASE_URL);
    database.port = String(closedPort);
    withoutDatabase = await startApi({
      corsOrigins: [origin],
      environment: { QORA_DATABASE_URL: database.href },
    });
    withoutRedis = await startApi({
      corsOrigins: [origin],
      environment: { QORA_REDIS_ADDR: `127.0.0.1:${closedPort}` },
    });
    // An owner may take its own right to read a table.
    unreadableCounters = await throwawaySchema(
      "CREATE TABLE orders (status text); REVOKE SELECT ON orders FROM CURRENT_USER",
    );
    withoutCounters = await startApi({
      corsOrigins: [origin],
      environment: { QORA_DATABASE_URL: unreadableCounters.withSearchPath(process.env.QORA_TEST_DATABASE_URL) },
    });
  });

  after(async () => {
    for (const server of [withoutCounters, withoutRedis, withoutDatabase, api]) {
      await server?.stop();
    }
    await unreadableCounters?.drop();
  });

  const documentedPaths = () => Object.keys(contract.document.paths);
  const routeMethods = (path) =>
    contract.operations.filter((o) => o.path === path && o.method !== "OPTIONS").map((o) => o.method);

  test("each path answers its documented method and refuses the others with 405", async () => {
    const answers = [];
    for (const path of documentedPaths()) {
      const allowed = routeMethods(path);
      assert.equal(allowed.length, 1, `${path} has one method besides OPTIONS`);
      for (const method of methods) {
        const answer = await send(`${api.url}${path}`, { method, body: method === "POST" ? "{}" : undefined });
        answers.push(answer);
        if (allowed.includes(method)) {
          assert.ok(![404, 405].includes(answer.status), `${method} ${path}: ${answer.status}`);
        } else {
          assert.equal(answer.status, 405, `${method} ${path}`);
          assert.deepEqual(headerValues(answer, "allow"), allowed, `${method} ${path}`);
        }
      }
      const preflight = await send(`${api.url}${path}`, { method: "OPTIONS", headers: { Origin: origin } });
      assert.equal(preflight.status, 204, `OPTIONS ${path}`);
      answers.push(preflight);
    }
    await assertMatchesContract(answers);
  });

  test("paths next to the documented ones are not served", async () => {
    const neighbours = new Set();
    for (const path of documentedPaths()) {
      neighbours.add(`${path}/`);
      neighbours.add(path.toUpperCase());
      const segments = path.split("/");
      for (let end = 2; end < segments.length; end += 1) {
        const prefix = segments.slice(0, end).join("/");
        neighbours.add(prefix);
        neighbours.add(`${prefix}/`);
      }
    }
    for (const path of documentedPaths()) {
      neighbours.delete(path);
    }
    const answers = [];
    for (const path of neighbours) {
      const answer = await send(`${api.url}${path}`);
      assert.equal(answer.status, 404, path);
      assert.equal(answer.body, "404 page not found\n", path);
      answers.push(answer);
    }
    await assertMatchesContract(answers);
  });

  test("an answer of every documented status matches the document", async () => {
    const email = `contract-${randomUUID()}@example.com`;
    const admin = `contract-admin-${randomUUID()}@example.com`;
    const heldEmail = `contract-held-${randomUUID()}@example.com`;
    const credentials = (address, secret = password) => JSON.stringify({ email: address, password: secret });
    const request = (server, method, path, { cookie, body, headers = {} } = {}) =>
      send(`${server.url}${path}`, {
        method,
        body,
        headers: { Origin: origin, ...(cookie ? { Cookie: `qora_session=${cookie}` } : {}), ...headers },
      });
    const sessionOf = (answer) => {
      const token = /^qora_session=([^;]*)/.exec(headerValues(answer, "set-cookie")[0] ?? "")?.[1];
      recordSecret(token);
      return token;
    };

    // A registration that waits on a row lock past the request's 15 s deadline: the store call
    // gives up and the route's own 500 goes out, not the empty 504 of a handler that sent
    // nothing. It waits while the other cases run.
    const lock = await holdInTransaction(`INSERT INTO users (email, status) VALUES (:'email', 'active')`, {
      email: heldEmail,
    });
    const cases = [];
    let heldSeconds;
    try {
      const heldSince = Date.now();
      const held = request(api, "POST", "/v1/auth/register", { body: credentials(heldEmail) });
      held.catch(() => {});

      const registered = await request(api, "POST", "/v1/auth/register", { body: credentials(email) });
      const userSession = sessionOf(registered);
      const adminSession = sessionOf(await request(api, "POST", "/v1/auth/register", { body: credentials(admin) }));
      await setRole(admin, "admin");
      await addSubscription(admin, { plan: "专业版", expiresAt: "2027-06-30T16:00:00.25Z", used: 1, limit: 2 ** 40 });

      // [what, answer, status it must have]
      cases.push(
        ["liveness", await request(api, "GET", "/healthz"), 200],
        ["ready", await request(api, "GET", "/readyz"), 200],
        ["database down", await request(withoutDatabase, "GET", "/readyz"), 503],
        ["Redis down", await request(withoutRedis, "GET", "/readyz"), 503],
        ["catalogue", await request(api, "GET", "/v1/products"), 200],
        ["service status", await request(api, "GET", "/v1/vpn/status"), 200],
        ["register", registered, 201],
        ["register, malformed body", await request(api, "POST", "/v1/auth/register", { body: "{" }), 400],
        ["register, bad address", await request(api, "POST", "/v1/auth/register", { body: credentials("a b@c") }), 400],
        ["register, taken", await request(api, "POST", "/v1/auth/register", { body: credentials(email) }), 409],
        ["register, database down", await request(withoutDatabase, "POST", "/v1/auth/register", { body: credentials(email) }), 500],
        ["login", await request(api, "POST", "/v1/auth/login", { body: credentials(email) }), 200],
        ["login, body over 16384 bytes", await request(api, "POST", "/v1/auth/login", { body: `{"email":"${"a".repeat(17_000)}` }), 400],
        ["login, wrong password", await request(api, "POST", "/v1/auth/login", { body: credentials(email, "wrong password!") }), 401],
        ["login, Redis down", await request(withoutRedis, "POST", "/v1/auth/login", { body: credentials(email) }), 500],
        ["me, no subscription", await request(api, "GET", "/v1/me", { cookie: userSession }), 200],
        ["me, subscription", await request(api, "GET", "/v1/me", { cookie: adminSession }), 200],
        ["me, no cookie", await request(api, "GET", "/v1/me"), 401],
        ["me, unknown session", await request(api, "GET", "/v1/me", { cookie: "x".repeat(43) }), 401],
        ["admin", await request(api, "GET", "/v1/admin/overview", { cookie: adminSession }), 200],
        ["admin, user", await request(api, "GET", "/v1/admin/overview", { cookie: userSession }), 403],
        ["admin, no cookie", await request(api, "GET", "/v1/admin/overview"), 401],
        ["admin, counters unreadable", await request(withoutCounters, "GET", "/v1/admin/overview", { cookie: adminSession }), 500],
        ["preflight", await request(api, "OPTIONS", "/v1/auth/login", { headers: { "Access-Control-Request-Method": "POST" } }), 204],
        ["preflight, origin not allowed", await request(api, "OPTIONS", "/v1/me", { headers: { Origin: "http://127.0.0.1:3000" } }), 204],
        ["preflight, path not listed", await request(api, "OPTIONS", "/nowhere"), 204],
        ["path not listed", await request(api, "GET", "/nowhere"), 404],
        ["method not standard", await request(api, "BREW", "/healthz"), 405],
        ["no Host", await sendRaw(api.url, "GET /healthz HTTP/1.1\r\n\r\n", { method: "GET", path: "/healthz" }), 400],
        ["logout", await request(api, "POST", "/v1/auth/logout", { cookie: userSession }), 204],
        ["logout, no cookie", await request(api, "POST", "/v1/auth/logout"), 204],
        // From another site: no login, registration or logout.
        ["register, foreign origin", await request(api, "POST", "/v1/auth/register", { body: credentials(email), headers: { Origin: "https://evil.example" } }), 403],
        ["login, foreign origin", await request(api, "POST", "/v1/auth/login", { body: credentials(email), headers: { Origin: "https://evil.example" } }), 403],
        ["logout, foreign origin", await request(api, "POST", "/v1/auth/logout", { cookie: adminSession, headers: { Origin: "https://evil.example" } }), 403],
        // The stores could not be asked: no wrong password, no logout, the cookie stays.
        ["login, database down", await request(withoutDatabase, "POST", "/v1/auth/login", { body: credentials(email) }), 500],
        ["me, Redis down", await request(withoutRedis, "GET", "/v1/me", { cookie: adminSession }), 500],
        ["logout, Redis down", await request(withoutRedis, "POST", "/v1/auth/logout", { cookie: adminSession }), 500],
      );
      // An expiry of infinity has no instant: the overview cannot be read.
      await addSubscription(email, { plan: "无限期", expiresAt: "infinity", used: 0, limit: null });
      const relogged = sessionOf(await request(api, "POST", "/v1/auth/login", { body: credentials(email) }));
      cases.push(["me, unreadable subscription", await request(api, "GET", "/v1/me", { cookie: relogged }), 500]);

      cases.push(["register, held past the deadline", await held, 500]);
      heldSeconds = (Date.now() - heldSince) / 1000;
    } finally {
      await lock.release();
    }

    for (const [what, answer, status] of cases) {
      assert.equal(answer.status, status, `${what}: ${answer.body}`);
    }
    assert.ok(heldSeconds >= 15 && heldSeconds < 20, `the held registration took ${heldSeconds} s`);
    const byWhat = Object.fromEntries(cases.map(([what, answer]) => [what, answer]));
    assert.deepEqual(headerValues(byWhat["login, body over 16384 bytes"], "connection"), ["close"]);
    assert.equal(json(byWhat["me, subscription"]).data.subscription.traffic_limit_bytes, 2 ** 40);
    await assertMatchesContract(cases.map(([, answer]) => answer));

    const provoked = new Set(cases.map(([, a]) => `${a.method} ${a.path} ${a.status}`));
    const documented = Object.entries(contract.document.paths).flatMap(([path, item]) =>
      Object.entries(item).flatMap(([method, operation]) =>
        Object.keys(operation.responses).map((status) => `${method.toUpperCase()} ${path} ${status}`),
      ),
    );
    // Swamping the password workers takes thousands of logins: PasswordHasher's own test
    // shows the refusal, and httpapi_test the answer's headers.
    // The throttle is off here; hostile_test's LoginThrottle provokes the 429s, and their
    // recorded answers are checked against the contract too.
    const notProvokedHere = new Set([
      "POST /v1/auth/register 503",
      "POST /v1/auth/login 503",
      "POST /v1/auth/register 429",
      "POST /v1/auth/login 429",
    ]);
    assert.deepEqual(
      documented.filter(
        (answer) => !provoked.has(answer) && !answer.startsWith("OPTIONS") && !notProvokedHere.has(answer),
      ),
      [],
    );
  });
});
