// The account page: sign-in form or account overview, the admin counters for admins, and
// the public catalogue and service status for everyone.
import * as api from "./api.js";
import * as format from "./format.js";

const minPasswordBytes = 10;
const maxPasswordBytes = 128;

const byId = (id) => document.getElementById(id);

function showText(element, text) {
  element.textContent = text;
  element.hidden = text === "";
}

// Page-wide messages: failures that leave the current view as it is.
function notify(text) {
  showText(byId("notice"), text);
}

// The API answers 5xx when its stores cannot be asked: the session is not in question.
const stillSignedIn = "您的登录状态不受影响，请稍后重试。";
function notifyFailure(error) {
  notify(error.status >= 500 ? `${error.message} ${stillSignedIn}` : error.message);
}

function showSignIn(reason) {
  byId("account").hidden = true;
  byId("admin").hidden = true;
  showText(byId("sign-in-reason"), reason);
  showText(byId("sign-in-error"), "");
  byId("unavailable").hidden = true;
  byId("sign-in").hidden = false;
}

function renderSubscription(subscription) {
  byId("no-subscription").hidden = subscription !== null;
  byId("subscription").hidden = subscription === null;
  if (subscription === null) {
    return;
  }
  const used = subscription.traffic_used_bytes;
  const limit = subscription.traffic_limit_bytes;
  byId("subscription-plan").textContent = subscription.plan;
  byId("subscription-status").textContent = format.subscriptionState(subscription.status);
  const expiry = byId("subscription-expiry");
  expiry.textContent = format.expiry(subscription.expires_at);
  expiry.dateTime = subscription.expires_at ?? "";
  byId("subscription-traffic").textContent = format.traffic(used, limit);

  const bar = byId("traffic-bar");
  const percent = format.trafficPercent(used, limit);
  bar.hidden = percent === null;
  if (percent !== null) {
    bar.setAttribute("aria-valuenow", String(Math.round(percent)));
    bar.classList.toggle("full", percent >= 100);
    bar.querySelector(".bar-fill").style.width = `${percent}%`;
  }
}

function renderAccount(overview) {
  byId("account-email").textContent = overview.email;
  byId("account-role").textContent = format.roleName(overview.role);
  renderSubscription(overview.subscription);
  byId("sign-in").hidden = true;
  byId("account").hidden = false;
}

async function loadAdmin() {
  const section = byId("admin");
  section.hidden = false;
  try {
    const counters = await api.adminOverview();
    byId("admin-users").textContent = format.count(counters.users);
    byId("admin-pending-orders").textContent = format.count(counters.pending_orders);
    byId("admin-active-vpn-accounts").textContent = format.count(counters.active_vpn_accounts);
    byId("admin-open-outbox-events").textContent = format.count(counters.open_outbox_events);
    byId("admin-counters").hidden = false;
    showText(byId("admin-error"), "");
  } catch (error) {
    if (error.status === 401) {
      showSignIn(error.message);
      return;
    }
    byId("admin-counters").hidden = true;
    showText(byId("admin-error"), error.message);
  }
}

// Asks the API who is logged in and shows the matching view.
async function loadAccount() {
  try {
    const overview = await api.me();
    notify("");
    byId("unavailable").hidden = true;
    renderAccount(overview);
    if (overview.role === "admin") {
      await loadAdmin();
    } else {
      byId("admin").hidden = true;
    }
  } catch (error) {
    if (error.status === 401) {
      notify("");
      showSignIn(error.message);
      return;
    }
    notifyFailure(error);
    // A 5xx answer comes only with a session cookie: the user is still signed in, and the
    // form would look like a logout. Without any answer the page cannot tell, so it offers the
    // form unless an account is already shown.
    if (byId("account").hidden) {
      if (error.status >= 500) {
        byId("sign-in").hidden = true;
        byId("unavailable").hidden = false;
      } else {
        showSignIn("");
      }
    }
  }
}

function passwordProblem(password) {
  const length = new TextEncoder().encode(password).length;
  if (length < minPasswordBytes || length > maxPasswordBytes) {
    return `密码长度须为 ${minPasswordBytes} 到 ${maxPasswordBytes} 字节，当前为 ${length} 字节。`;
  }
  return "";
}

async function submitCredentials(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const email = form.elements.email.value;
  const password = form.elements.password.value;
  const problem = passwordProblem(password);
  showText(byId("sign-in-error"), problem);
  if (problem !== "") {
    return;
  }
  const send = event.submitter?.value === "register" ? api.register : api.login;
  const buttons = form.querySelectorAll("button");
  buttons.forEach((button) => (button.disabled = true));
  try {
    await send(email, password);
    form.reset();
    await loadAccount();
  } catch (error) {
    showText(byId("sign-in-error"), error.message);
  } finally {
    buttons.forEach((button) => (button.disabled = false));
  }
}

async function signOut() {
  try {
    await api.logout();
  } catch (error) {
    notifyFailure(error);
    return;
  }
  await loadAccount();
}

async function loadCatalog() {
  try {
    const products = await api.products();
    const items = products.map((product) => {
      const item = document.createElement("li");
      const name = document.createElement("strong");
      name.textContent = product.name;
      const details = document.createElement("span");
      details.textContent = [
        product.audience,
        format.billingUnit(product.billing_unit),
        format.productState(product.status),
      ].join(" · ");
      item.append(name, details);
      return item;
    });
    byId("products").replaceChildren(...items);
    showText(byId("catalog-error"), "");
  } catch (error) {
    showText(byId("catalog-error"), error.message);
  }
}

async function loadVpnStatus() {
  try {
    const status = await api.vpnStatus();
    byId("vpn-status").textContent = format.serviceState(status.status);
    byId("vpn-nodes").textContent = format.count(status.connected_nodes);
    byId("vpn-protocol").textContent = status.protocol;
    byId("vpn-clients").textContent = status.supported_clients.join("、");
    byId("vpn-fields").hidden = false;
    showText(byId("vpn-error"), "");
  } catch (error) {
    showText(byId("vpn-error"), error.message);
  }
}

// The page is marked busy while any load or submission is under way.
let pending = 0;

async function busyWhile(work) {
  pending += 1;
  document.body.setAttribute("aria-busy", "true");
  try {
    await work();
  } finally {
    pending -= 1;
    if (pending === 0) {
      document.body.removeAttribute("aria-busy");
    }
  }
}

const loadAll = () => Promise.all([loadAccount(), loadCatalog(), loadVpnStatus()]);

byId("credentials").addEventListener("submit", (event) => busyWhile(() => submitCredentials(event)));
byId("logout").addEventListener("click", () => busyWhile(signOut));
byId("refresh").addEventListener("click", () => busyWhile(loadAll));
byId("retry").addEventListener("click", () => busyWhile(loadAll));

await busyWhile(loadAll);
