// Pages on another site than the API (127.0.0.1 against an API on localhost): without CORS
// permission they get no data and no cookie; with it they get data, but the browser still
// refuses the cookie, so the session never works there.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { recordSecret } from "./support/api_server.js";
import { assertMatchesContract } from "./support/contract.js";
import { sql } from "./support/database.js";
import { openScene } from "./support/scene.js";
import { submitCredentials } from "./support/sign_in.js";

const password = "correct horse battery";
const accounts = (email) => sql(`SELECT count(*) FROM users WHERE email = :'email'`, { email });

const register = (page, email) => submitCredentials(page, "register", email, password);

describe("a page on an origin that is not allowed", () => {
  let scene;

  before(async () => {
    recordSecret(password);
    // The server's default allows http://localhost:3000 only.
    scene = await openScene({ pageHost: "127.0.0.1", allowedOrigins: () => null });
    await scene.page.goto(scene.pageUrl);
  });

  after(() => scene?.close());

  test("gets no data", async () => {
    const { page } = scene;
    // One message for the three loads that got no answer.
    await page.locator("#notice", { hasText: "无法连接服务器" }).waitFor();
    await page.locator("body:not([aria-busy])").waitFor();
    assert.equal(await page.locator("#notice").innerText(), "无法连接服务器，请检查网络后重试。");
    assert.equal(await page.locator("#catalog-error").isHidden(), true);
    assert.equal(await page.locator("#vpn-error").isHidden(), true);
    assert.equal(await page.locator("#products li").count(), 0);
    // Not knowing whether a session exists, the page offers the form.
    await page.locator("#sign-in").waitFor();
  });

  test("cannot register: the preflight does not allow it, so nothing is sent", async () => {
    const { page } = scene;
    const email = `foreign-${randomUUID()}@example.com`;
    await register(page, email);
    await page.locator("#sign-in-error", { hasText: "无法连接服务器" }).waitFor();
    assert.deepEqual(await scene.context.cookies(), []);
    assert.equal(await accounts(email), "0");
    const [preflight] = scene.answers.preflights().filter((p) => p.path === "/v1/auth/register");
    assert.equal(preflight?.status, 204);
    const names = preflight.headers.map(([name]) => name.toLowerCase());
    assert.ok(!names.some((name) => name.startsWith("access-control-")), names.join(", "));
  });

  test("a form it submits by itself logs nobody in", async () => {
    const { page } = scene;
    // The attacker's own account: a victim logged into it would hand over what it types.
    const email = `attacker-${randomUUID()}@example.com`;
    const secret = `x=${password}`;
    const registered = await fetch(`${scene.api.url}/v1/auth/register`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email, password: secret }),
    });
    assert.equal(registered.status, 201);
    recordSecret(secret);
    // A text/plain form needs no preflight; its one field spells the JSON body.
    const answer = page.waitForResponse((response) => response.url().endsWith("/v1/auth/login"));
    await page.evaluate(
      ({ action, name, value }) => {
        const form = document.createElement("form");
        form.method = "POST";
        form.action = action;
        form.enctype = "text/plain";
        const field = document.createElement("input");
        field.name = name;
        field.value = value;
        form.append(field);
        document.body.append(form);
        form.submit();
      },
      {
        action: `${scene.api.url}/v1/auth/login`,
        name: `{"email":"${email}","password":"x`,
        value: `${password}"}`,
      },
    );
    const response = await answer;
    assert.equal(response.status(), 403);
    assert.deepEqual(JSON.parse(await response.text()), { error: "请求来源不被允许" });
    assert.deepEqual(await scene.context.cookies(), []);
    await page.goto(scene.pageUrl);
  });

  test("every answer the page got matches the contract", async () => {
    await assertMatchesContract(await scene.answers.all());
  });
});

describe("a page on another site that CORS allows", () => {
  let scene;

  before(async () => {
    scene = await openScene({
      pageHost: "127.0.0.1",
      allowedOrigins: (web) => [web.origin("127.0.0.1")],
    });
    await scene.page.goto(scene.pageUrl);
  });

  after(() => scene?.close());

  test("reads the catalogue and registers, but the browser keeps no cookie", async () => {
    const { page } = scene;
    await page.locator("#products li").first().waitFor();
    const email = `cross-site-${randomUUID()}@example.com`;
    const registered = page.waitForResponse((r) => r.url().endsWith("/v1/auth/register"));
    await register(page, email);
    assert.equal((await registered).status(), 201);
    assert.equal(await accounts(email), "1");
    // The follow-up /v1/me went out without a cookie.
    await page.locator("#sign-in-reason", { hasText: "请先登录" }).waitFor();
    assert.deepEqual(await scene.context.cookies(), []);
  });

  test("every answer the page got matches the contract", async () => {
    await assertMatchesContract(await scene.answers.all());
  });
});
