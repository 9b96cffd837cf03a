// The session cookie as the browser keeps it, and the CORS preflights of the page's JSON
// requests, seen through the DevTools protocol.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { recordSecret } from "./support/api_server.js";
import { assertMatchesContract } from "./support/contract.js";
import { openScene } from "./support/scene.js";
import { submitCredentials } from "./support/sign_in.js";

const sessionLifetimeSeconds = 30 * 24 * 60 * 60;
const corsHeaders = {
  "access-control-allow-credentials": "true",
  "access-control-allow-headers": "Authorization, Content-Type, Idempotency-Key",
  "access-control-allow-methods": "GET, POST, PATCH, DELETE, OPTIONS",
  vary: "Origin",
};

describe("session cookie and preflights", () => {
  let scene;
  let page;
  const email = `cookie-${randomUUID()}@example.com`;
  const password = "correct horse battery";

  async function submit(action) {
    await submitCredentials(page, action, email, password);
    await page.locator("#account").waitFor();
  }

  before(async () => {
    scene = await openScene();
    page = scene.page;
    recordSecret(password);
    await page.goto(scene.pageUrl);
    await page.locator("#sign-in").waitFor();
  });

  after(() => scene?.close());

  test("register and login store a host-only, HttpOnly, Lax cookie for 30 days", async () => {
    for (const action of ["register", "login"]) {
      const before = Date.now() / 1000;
      await submit(action);
      const cookies = await scene.context.cookies();
      assert.equal(cookies.length, 1, action);
      const [cookie] = cookies;
      recordSecret(cookie.value);
      assert.equal(cookie.name, "qora_session");
      assert.match(cookie.value, /^[A-Za-z0-9_-]{43}$/);
      // A domain cookie would show a leading dot.
      assert.equal(cookie.domain, "localhost");
      assert.equal(cookie.path, "/");
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.secure, false);
      assert.equal(cookie.sameSite, "Lax");
      const lifetime = cookie.expires - before;
      assert.ok(Math.abs(lifetime - sessionLifetimeSeconds) < 60, `${action}: expires in ${lifetime} s`);

      await page.click("#logout");
      await page.locator("#sign-in").waitFor();
      assert.deepEqual(await scene.context.cookies(), [], action);
    }
  });

  test("script on the page cannot read the session cookie", async () => {
    await submit("login");
    // A cookie that script may read shows up, so the check below can see one.
    const visibleToScript = await page.evaluate(() => {
      document.cookie = "probe=1; path=/";
      return document.cookie;
    });
    assert.match(visibleToScript, /probe=1/);
    assert.doesNotMatch(visibleToScript, /qora_session/);
    await scene.context.clearCookies({ name: "probe" });
  });

  test("the cookie comes back with the page's requests after a reload", async () => {
    await page.reload();
    await page.locator("#account").waitFor();
    assert.equal(await page.locator("#account-email").innerText(), email);
  });

  test("the JSON POSTs are preflighted and the preflight allows them", async () => {
    await page.click("#logout");
    await page.locator("#sign-in").waitFor();
    await submit("login");

    const preflights = scene.answers.preflights();
    const paths = preflights.map((p) => p.path);
    // Only requests with a JSON body need one: the GETs and the bodiless logout do not.
    assert.deepEqual([...new Set(paths)].sort(), ["/v1/auth/login", "/v1/auth/register"]);
    for (const { path, status, headers, requestHeaders } of preflights) {
      assert.equal(requestHeaders["access-control-request-method"], "POST", path);
      assert.equal(requestHeaders["access-control-request-headers"], "content-type", path);
      assert.equal(requestHeaders.origin, scene.web.origin(), path);
      assert.equal(status, 204, path);
      const answer = Object.fromEntries(headers.map(([name, value]) => [name.toLowerCase(), value]));
      assert.equal(answer["access-control-allow-origin"], scene.web.origin(), path);
      for (const [name, value] of Object.entries(corsHeaders)) {
        assert.equal(answer[name], value, `${path} ${name}`);
      }
    }
  });

  test("every answer the page got matches the contract", async () => {
    await assertMatchesContract(await scene.answers.all());
  });
});
