// The account page in Chromium against the real server: sign-up, overview, logout and
// login; subscriptions and admin counters put in by SQL; how failures are shown.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { recordSecret } from "./support/api_server.js";
import { assertMatchesContract } from "./support/contract.js";
import { addSubscription, setRole, setStatus, sql } from "./support/database.js";
import { required, services } from "./support/environment.js";
import { openScene } from "./support/scene.js";

const password = "correct horse battery";

describe("account page", () => {
  let scene;
  let page;
  const visible = (selector) => page.locator(selector).waitFor({ state: "visible" });
  const text = (selector) => page.locator(selector).innerText();

  async function signIn(action, email, secret = password) {
    await page.fill("input[name=email]", email);
    await page.fill("input[name=password]", secret);
    await page.click(`button[value=${action}]`);
  }

  async function sessionCookies() {
    return (await scene.context.cookies()).filter((cookie) => cookie.name === "qora_session");
  }

  // The page is busy from the click until every view shows the new answers.
  async function refresh() {
    await page.click("#refresh");
    await page.locator("body:not([aria-busy])").waitFor();
  }

  before(async () => {
    scene = await openScene();
    page = scene.page;
    recordSecret(password);
    await page.goto(scene.pageUrl);
  });

  after(() => scene?.close());

  test("the catalogue and the service status need no login", async () => {
    await visible("#products li");
    assert.match(await text("#products"), /QORA VPN/);
    assert.match(await text("#products"), /个人与团队/);
    await visible("#vpn-fields");
    assert.equal(await text("#vpn-protocol"), "VLESS + Reality");
    assert.equal(await text("#vpn-clients"), "Mihomo、sing-box、Stash、Xray");
  });

  test("register, overview, logout, login first, login, overview", async () => {
    await visible("#sign-in");
    assert.equal(await text("#sign-in-reason"), "请先登录");
    assert.match(await text("#sign-in .hint"), /10 到 128 字节/);

    const email = `page-${randomUUID()}@example.com`;
    // The server trims and lower-cases the address; the overview shows what it stored.
    await signIn("register", `  ${email.toUpperCase()} `);
    await visible("#account");
    assert.equal(await text("#account-email"), email);
    assert.equal(await text("#account-role"), "普通用户");
    assert.equal(await text("#no-subscription"), "暂无订阅");
    assert.equal(await page.locator("#admin").isHidden(), true);
    assert.equal((await sessionCookies()).length, 1);

    await page.click("#logout");
    await visible("#sign-in");
    assert.equal(await text("#sign-in-reason"), "请先登录");
    assert.deepEqual(await sessionCookies(), []);
    assert.equal(await page.locator("#account").isHidden(), true);

    await signIn("login", email);
    await visible("#account");
    assert.equal(await text("#account-email"), email);
  });

  test("the password length rule is checked before sending", async () => {
    await page.click("#logout");
    await visible("#sign-in");
    let sent = 0;
    const count = (request) => request.method() === "POST" && (sent += 1);
    page.on("request", count);
    // Bytes, not characters: three characters of three bytes each are 9 bytes.
    for (const tooShort of ["123456789", "密码短"]) {
      await signIn("register", `short-${randomUUID()}@example.com`, tooShort);
      assert.match(await text("#sign-in-error"), /10 到 128 字节，当前为 9 字节/);
    }
    await signIn("register", `long-${randomUUID()}@example.com`, "x".repeat(129));
    assert.match(await text("#sign-in-error"), /当前为 129 字节/);
    page.off("request", count);
    assert.equal(sent, 0);
  });

  test("the API's error texts are shown as they come", async () => {
    const taken = `taken-${randomUUID()}@example.com`;
    await signIn("register", taken);
    await visible("#account");
    await page.click("#logout");
    await visible("#sign-in");

    const cases = [
      { action: "register", email: taken, secret: password, shown: "该邮箱已注册" },
      { action: "login", email: taken, secret: "wrong password!", shown: "邮箱或密码错误" },
      { action: "login", email: `nobody-${randomUUID()}@example.com`, secret: password, shown: "邮箱或密码错误" },
      { action: "register", email: "Someone <someone@example.com>", secret: password, shown: "邮箱或密码格式无效" },
    ];
    for (const { action, email, secret, shown } of cases) {
      const answered = page.waitForResponse((response) => response.request().method() === "POST");
      await signIn(action, email, secret);
      await answered;
      await page.locator("#sign-in-error", { hasText: shown }).waitFor();
      assert.equal(await page.locator("#account").isHidden(), true, `${action} ${email}`);
    }
  });

  test("a subscription shows its plan, status, local expiry and traffic", async () => {
    const email = `subscriber-${randomUUID()}@example.com`;
    await signIn("register", email);
    await visible("#account");
    assert.equal(await text("#no-subscription"), "暂无订阅");

    const cases = [
      {
        subscription: { plan: "标准版", expiresAt: "2027-03-01T18:30:00Z", used: 2_500_000_000, limit: 10_000_000_000 },
        // 18:30 UTC is 02:30 the next day in the reader's time zone.
        status: "有效", expiry: /2027年3月2日.*02:30/, traffic: "2.5 GB / 10 GB", bar: "25",
      },
      {
        subscription: { plan: "暂停版", status: "suspended", expiresAt: null, used: 12_000_000, limit: null },
        status: "已暂停", expiry: /^长期有效$/, traffic: "12 MB（不限流量）", bar: null,
      },
      {
        subscription: { plan: "超额版", expiresAt: "2026-01-01T00:00:00Z", used: 7_000_000_000, limit: 5_000_000_000 },
        status: "有效", expiry: /2026年1月1日.*08:00/, traffic: "7 GB / 5 GB", bar: "100",
      },
    ];
    for (const { subscription, status, expiry, traffic, bar } of cases) {
      await addSubscription(email, subscription);
      await refresh();
      await visible("#subscription");
      assert.equal(await text("#subscription-plan"), subscription.plan);
      assert.equal(await text("#subscription-status"), status);
      assert.match(await text("#subscription-expiry"), expiry);
      assert.equal(await text("#subscription-traffic"), traffic);
      const trafficBar = page.locator("#traffic-bar");
      if (bar === null) {
        assert.equal(await trafficBar.isHidden(), true, subscription.plan);
      } else {
        assert.equal(await trafficBar.getAttribute("aria-valuenow"), bar, subscription.plan);
      }
    }
  });

  test("an admin sees the four counters, a user does not", async () => {
    const email = `admin-${randomUUID()}@example.com`;
    await page.click("#logout");
    await visible("#sign-in");
    await signIn("register", email);
    await visible("#account");
    assert.equal(await page.locator("#admin").isHidden(), true);

    await setRole(email, "admin");
    await addSubscription(email, {
      plan: "专业版", expiresAt: "2027-06-30T16:00:00Z", used: 38_600_000_000, limit: 100_000_000_000,
    });
    const expected = (
      await sql(`SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM orders WHERE status = 'pending'),
                        (SELECT count(*) FROM entitlements WHERE product = 'vpn' AND status = 'active'),
                        (SELECT count(*) FROM outbox_events WHERE processed_at IS NULL)`)
    ).split("|");
    await refresh();
    await visible("#admin-counters");
    assert.equal(await text("#account-role"), "管理员");
    const shown = [];
    for (const id of ["users", "pending-orders", "active-vpn-accounts", "open-outbox-events"]) {
      shown.push((await text(`#admin-${id}`)).replace(/,/g, ""));
    }
    assert.deepEqual(shown, expected);
    await page.screenshot({ path: join(required("QORA_BROWSER_ARTIFACTS"), "account-page.png"), fullPage: true });

    // The role is read anew on every request.
    await setRole(email, "Admin");
    await refresh();
    assert.equal(await page.locator("#admin").isHidden(), true);
  });

  test("a server failure is shown and the page goes on working", async () => {
    const email = `broken-${randomUUID()}@example.com`;
    await page.click("#logout");
    await visible("#sign-in");
    await signIn("register", email);
    await visible("#account");
    // An expiry of infinity has no instant: the server cannot answer the overview.
    await addSubscription(email, { plan: "无限期", expiresAt: "infinity", used: 0, limit: null });
    await refresh();
    await page.locator("#notice", { hasText: "账户暂时不可用" }).waitFor();
    assert.equal(await text("#account-email"), email);

    await sql(`DELETE FROM entitlements WHERE user_id = (SELECT id FROM users WHERE email = :'email')`, { email });
    await refresh();
    await page.locator("#notice").waitFor({ state: "hidden" });
    assert.equal(await text("#no-subscription"), "暂无订阅");
  });

  test("a network failure is shown and the page goes on working", async () => {
    const everyApiRequest = `${scene.api.url}/**`;
    await page.route(everyApiRequest, (route) => route.abort("failed"));
    await page.click("#refresh");
    await page.locator("#notice", { hasText: "无法连接服务器" }).waitFor();
    await page.locator("#catalog-error", { hasText: "无法连接服务器" }).waitFor();
    assert.equal(await page.locator("#account").isVisible(), true);

    await page.unroute(everyApiRequest);
    await refresh();
    await page.locator("#notice").waitFor({ state: "hidden" });
    await page.locator("#catalog-error").waitFor({ state: "hidden" });
    await visible("#account");
  });

  test("a session store that cannot be asked leaves the user signed in", async () => {
    const email = (await text("#account-email")).trim();
    const cookies = await sessionCookies();
    const notBusy = () => page.locator("body:not([aria-busy])").waitFor();
    services("freeze", "redis");
    try {
      await refresh();
      await page.locator("#notice", { hasText: "账户暂时不可用" }).waitFor();
      assert.match(await text("#notice"), /登录状态不受影响/);
      assert.equal(await page.locator("#account").isVisible(), true);

      await page.click("#logout");
      await notBusy();
      assert.match(await text("#notice"), /账户暂时不可用/);
      assert.equal(await page.locator("#account").isVisible(), true);
      assert.deepEqual(await sessionCookies(), cookies);

      // Opened anew, the page does not offer the form as if the user had been logged out.
      await page.reload();
      await notBusy();
      await visible("#unavailable");
      assert.equal(await page.locator("#sign-in").isHidden(), true);
    } finally {
      services("thaw", "redis");
    }
    const deadline = Date.now() + 10_000;
    while ((await page.locator("#account").isHidden()) && Date.now() < deadline) {
      await page.click("#retry");
      await notBusy();
    }
    assert.equal(await text("#account-email"), email);
    assert.equal(await page.locator("#unavailable").isHidden(), true);
    assert.equal(await page.locator("#notice").isHidden(), true);
  });

  test("a session that ends on the server sends the page back to the form", async () => {
    const email = (await text("#account-email")).trim();
    await setStatus(email, "disabled");
    await refresh();
    await visible("#sign-in");
    assert.equal(await text("#sign-in-reason"), "登录已过期");
    // The answer cleared the cookie.
    assert.deepEqual(await sessionCookies(), []);
  });

  test("every answer the page got matches the contract", async () => {
    await assertMatchesContract(await scene.answers.all());
  });
});
