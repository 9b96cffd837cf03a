// The account page in Chromium against the real server: sign-up, overview, logout and
// login; the form's checks and its two modes; subscriptions and admin counters put in by SQL;
// a phone-sized window; how failures are shown.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { recordSecret } from "./support/api_server.js";
import { assertMatchesContract } from "./support/contract.js";
import { addSubscription, setRole, setStatus, sql } from "./support/database.js";
import { required, services } from "./support/environment.js";
import { openScene } from "./support/scene.js";
import { submitCredentials } from "./support/sign_in.js";

const password = "correct horse battery";

describe("account page", () => {
  let scene;
  let page;
  const visible = (selector) => page.locator(selector).waitFor({ state: "visible" });
  const text = (selector) => page.locator(selector).innerText();

  const signIn = (action, email, secret = password, how = {}) =>
    submitCredentials(page, action, email, secret, how);
  const hidden = (selector) => page.locator(selector).isHidden();

  async function logOut() {
    await page.click("#logout");
    await visible("#sign-in");
  }

  // Counts the POSTs the page sends while `work` runs.
  async function postsDuring(work) {
    let sent = 0;
    const count = (request) => request.method() === "POST" && (sent += 1);
    page.on("request", count);
    try {
      await work();
    } finally {
      page.off("request", count);
    }
    return sent;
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
    // Login is the mode shown first, and says where registration is.
    assert.equal(await page.locator("#mode-login").getAttribute("aria-selected"), "true");
    assert.equal(await text("#submit-credentials"), "登录");
    assert.match(await text("#mode-intro"), /注册新账户/);

    const email = `page-${randomUUID()}@example.com`;
    // The server trims and lower-cases the address; the overview shows what it stored.
    // Enter submits the mode shown: here the registration.
    await signIn("register", `  ${email.toUpperCase()} `, password, { by: "enter" });
    await visible("#account");
    assert.equal(await text("#account-email"), email);
    assert.equal(await text("#account-role"), "普通用户");
    assert.equal(await text("#no-subscription"), "暂无订阅");
    assert.equal(await hidden("#admin"), true);
    assert.equal((await sessionCookies()).length, 1);

    await logOut();
    assert.equal(await text("#signed-out"), "您已退出登录。");
    assert.equal(await hidden("#sign-in-reason"), true);
    assert.deepEqual(await sessionCookies(), []);
    assert.equal(await hidden("#account"), true);
    assert.equal(await page.locator("#mode-login").getAttribute("aria-selected"), "true");

    await signIn("login", email, password, { by: "enter" });
    await visible("#account");
    assert.equal(await text("#account-email"), email);

    // Opened anew after a logout, the page asks for a login again.
    await logOut();
    await page.reload();
    await page.locator("#sign-in-reason", { hasText: "请先登录" }).waitFor();
    assert.equal(await hidden("#signed-out"), true);
  });

  test("a refused login offers registration, a taken address offers login", async () => {
    const email = `newcomer-${randomUUID()}@example.com`;
    // A new user who tries to log in first.
    await signIn("login", email);
    await page.locator("#sign-in-error", { hasText: "邮箱或密码错误" }).waitFor();
    assert.equal(await text("#switch-mode"), "还没有账户？改为注册新账户");
    await page.click("#switch-mode");
    assert.equal(await page.locator("#mode-register").getAttribute("aria-selected"), "true");
    assert.equal(await hidden("#sign-in-error"), true);
    // What was typed stays: Enter now registers it.
    assert.equal(await page.inputValue("input[name=email]"), email);
    await page.press("input[name=password]", "Enter");
    await visible("#account");
    assert.equal(await text("#account-email"), email);

    await logOut();
    await signIn("register", email);
    await page.locator("#sign-in-error", { hasText: "该邮箱已注册" }).waitFor();
    assert.equal(await text("#switch-mode"), "已有账户？改为登录");
    await page.click("#switch-mode");
    assert.equal(await text("#submit-credentials"), "登录");
    await page.press("input[name=password]", "Enter");
    await visible("#account");
    await logOut();
  });

  test("the e-mail and the password are checked before sending, each with its own message", async () => {
    const cases = [
      { email: "", field: "email", shown: /请填写邮箱地址/ },
      { email: "Someone <someone@example.com>", field: "email", shown: /不带姓名、尖括号/ },
      { email: '"quoted"@example.com', field: "email", shown: /不带姓名、尖括号、引号/ },
      { email: "some one@example.com", field: "email", shown: /不能有空格/ },
      { email: "someone.example.com", field: "email", shown: /缺少 @/ },
      { email: "someone@", field: "email", shown: /@ 前后都不能为空/ },
      { email: ".someone@example.com", field: "email", shown: /不能以点开头/ },
      { email: "some..one@example.com", field: "email", shown: /连续的点/ },
      { email: `${"x".repeat(250)}@example.com`, field: "email", shown: /邮箱地址过长/ },
      // Characters, as long as the password is plain ASCII.
      { secret: "123456789", field: "password", shown: /^密码太短：至少 10 个字符，当前为 9 个。$/ },
      { secret: "x".repeat(129), field: "password", shown: /^密码太长：最多 128 个字符，当前为 129 个。$/ },
      // Other characters count by their bytes, and only then is that said.
      { secret: "密码短", field: "password", shown: /当前为 9 个（汉字每个按 3 个计算）/ },
      { secret: "密".repeat(43), field: "password", shown: /太长.*当前为 129 个（汉字/ },
    ];
    for (const mode of ["register", "login"]) {
      const posts = await postsDuring(async () => {
        for (const { email = `checked-${randomUUID()}@example.com`, secret = password, field, shown } of cases) {
          await signIn(mode, email, secret);
          const other = field === "email" ? "password" : "email";
          assert.match(await text(`#${field}-error`), shown, `${mode} ${email} ${secret}`);
          assert.equal(await hidden(`#${other}-error`), true, `${mode} ${email} ${secret}`);
          assert.equal(await page.locator(`input[name=${field}]`).getAttribute("aria-invalid"), "true");
        }
        // Both wrong: one message under each field.
        await signIn(mode, "nobody", "short");
        assert.match(await text("#email-error"), /缺少 @/);
        assert.match(await text("#password-error"), /密码太短/);
      });
      assert.equal(posts, 0, mode);
    }
  });

  test("the password rule is told in characters, bytes only where they differ", async () => {
    await page.click("#mode-register");
    assert.equal(await text("#password-rule"), "密码为 10 到 128 个字符。");
    await page.fill("input[name=password]", "plain password");
    assert.equal(await hidden("#password-counting"), true);
    await page.fill("input[name=password]", "密码密码");
    assert.match(await text("#password-counting"), /汉字每个按 3 个字符计算.*当前计为 12 个字符/);
    await page.fill("input[name=password]", "");
    assert.equal(await hidden("#password-counting"), true);
    // A login checks the rule but does not teach it.
    await page.click("#mode-login");
    assert.equal(await hidden("#password-rule"), true);
    assert.doesNotMatch(await text("#sign-in"), /字节/);
  });

  test("addresses and passwords the server accepts pass the page's check", async () => {
    const cases = [
      { email: `nodot-${randomUUID().slice(0, 8)}@localhost` },
      { email: `用户-${randomUUID().slice(0, 8)}@例子.公司` },
      { email: `literal-${randomUUID().slice(0, 8)}@[192.0.2.1]` },
      // Four characters of three bytes each are 12 bytes: enough for the server.
      { email: `short-secret-${randomUUID()}@example.com`, secret: "密码密码" },
    ];
    for (const { email, secret = password } of cases) {
      recordSecret(secret);
      await signIn("register", email, secret);
      await visible("#account");
      assert.equal(await text("#account-email"), email);
      await logOut();
      await signIn("login", email, secret);
      await visible("#account");
      await logOut();
    }
  });

  test("the API's error texts are shown as they come", async () => {
    const taken = `taken-${randomUUID()}@example.com`;
    await signIn("register", taken);
    await visible("#account");
    await logOut();

    const cases = [
      { action: "register", email: taken, secret: password, shown: "该邮箱已注册" },
      { action: "login", email: taken, secret: "wrong password!", shown: "邮箱或密码错误" },
      { action: "login", email: `nobody-${randomUUID()}@example.com`, secret: password, shown: "邮箱或密码错误" },
      // Looks like an address literal to the page; the server finds no address in it.
      { action: "register", email: "someone@[999.0.2.1]", secret: password, shown: "邮箱或密码格式无效" },
    ];
    for (const { action, email, secret, shown } of cases) {
      const answered = page.waitForResponse((response) => response.request().method() === "POST");
      await signIn(action, email, secret);
      await answered;
      await page.locator("#sign-in-error", { hasText: shown }).waitFor();
      assert.equal(await text("#sign-in-error"), shown);
      assert.equal(await hidden("#account"), true, `${action} ${email}`);
    }
  });

  test("a subscription shows its plan, state, local expiry, traffic and what to do", async () => {
    const email = `subscriber-${randomUUID()}@example.com`;
    await signIn("register", email);
    await visible("#account");
    assert.equal(await text("#no-subscription"), "暂无订阅");

    const fromNow = (ms) => new Date(Date.now() + ms).toISOString();
    const day = 24 * 3600 * 1000;
    const cases = [
      {
        subscription: { plan: "标准版", expiresAt: "2099-03-01T18:30:00Z", used: 2_500_000_000, limit: 10_000_000_000 },
        // 18:30 UTC is 02:30 the next day in the reader's time zone.
        state: "有效", expiry: /2099年3月2日.*02:30/, traffic: "2.5 GB / 10 GB", bar: "25", advice: null,
      },
      {
        subscription: { plan: "将到期", expiresAt: fromNow(3600 * 1000), used: 0, limit: null },
        state: "有效", traffic: "0 B（不限流量）", bar: null, advice: null,
      },
      {
        subscription: { plan: "暂停版", status: "suspended", expiresAt: null, used: 12_000_000, limit: null },
        state: "已暂停", expiry: /^长期有效$/, traffic: "12 MB（不限流量）", bar: null, advice: /暂停期间无法连接 VPN。请联系客服/,
      },
      // The server calls these "active"; the expiry and the traffic say otherwise.
      {
        subscription: { plan: "过期版", expiresAt: fromNow(-10 * day), used: 1_000_000, limit: 5_000_000_000 },
        state: "已过期", bar: "0", advice: /已过期.*续订后即可恢复使用/,
      },
      {
        subscription: { plan: "旧版", expiresAt: "2026-01-01T00:00:00Z", used: 7_000_000_000, limit: 5_000_000_000 },
        state: "已过期", expiry: /2026年1月1日.*08:00/, traffic: "7 GB / 5 GB", bar: "100", advice: /续订/,
      },
      {
        subscription: { plan: "超额版", expiresAt: "2099-01-01T00:00:00Z", used: 5_000_000_000, limit: 5_000_000_000 },
        state: "流量已用完", bar: "100", advice: /流量已用完.*增加流量或续订/,
      },
      {
        subscription: { plan: "停用过期", status: "suspended", expiresAt: fromNow(-day), used: 0, limit: null },
        state: "已过期", advice: /续订/,
      },
    ];
    for (const { subscription, state, expiry, traffic, bar, advice } of cases) {
      const { plan } = subscription;
      await addSubscription(email, subscription);
      await refresh();
      await visible("#subscription");
      assert.equal(await text("#subscription-plan"), plan);
      assert.equal(await text("#subscription-status"), state, plan);
      if (expiry) {
        assert.match(await text("#subscription-expiry"), expiry, plan);
      }
      if (traffic) {
        assert.equal(await text("#subscription-traffic"), traffic, plan);
      }
      const trafficBar = page.locator("#traffic-bar");
      if (bar === null) {
        assert.equal(await trafficBar.isHidden(), true, plan);
      } else if (bar !== undefined) {
        assert.equal(await trafficBar.getAttribute("aria-valuenow"), bar, plan);
      }
      if (advice === null) {
        assert.equal(await hidden("#subscription-advice"), true, plan);
      } else {
        assert.match(await text("#subscription-advice"), advice, plan);
      }
    }
  });

  test("a long e-mail address wraps in a phone-sized window", async () => {
    await logOut();
    await page.setViewportSize({ width: 390, height: 844 });
    const fits = () =>
      page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
    try {
      assert.ok(await fits(), "the form");
      const email = `a-very-long-mailbox-name-that-someone-chose-${randomUUID()}@subdomain.example-company.com`;
      await signIn("register", email);
      await visible("#account");
      assert.equal(await text("#account-email"), email);
      const widths = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        window: document.documentElement.clientWidth,
        email: document.getElementById("account-email").getBoundingClientRect().right,
      }));
      assert.ok(widths.page <= widths.window, JSON.stringify(widths));
      assert.ok(widths.email <= widths.window, JSON.stringify(widths));
    } finally {
      await page.setViewportSize({ width: 960, height: 720 });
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
    await refresh();
    // One message, not one for each of the three loads that failed.
    assert.equal(await text("#notice"), "无法连接服务器，请检查网络后重试。");
    assert.equal(await hidden("#catalog-error"), true);
    assert.equal(await hidden("#vpn-error"), true);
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
      // The overview and the logout failed alike: one message.
      assert.equal((await text("#notice")).split("\n").length, 1);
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
