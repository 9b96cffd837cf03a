// The account page: sign-in form or account overview, the admin counters for admins, and
// the public catalogue and service status for everyone.
import * as api from "./api.js";
import { byId, showText } from "./dom.js";
import * as format from "./format.js";
import * as notices from "./notices.js";
import { showSignIn, setMode, setUp as setUpSignIn } from "./sign_in.js";
import { subscriptionState } from "./subscription_state.js";

// Page-wide messages: failures that leave the current view as it is, one per source.
function notify(source, text) {
  notices.report(byId("notice"), source, text);
}

// The API answers 5xx when its stores cannot be asked: the session is not in question.
const stillSignedIn = "您的登录状态不受影响，请稍后重试。";
function notifyFailure(source, error) {
  notify(source, error.status >= 500 ? `${error.message} ${stillSignedIn}` : error.message);
}

// A section's own failure is shown in the section; no answer at all is the page's failure,
// shown once above all sections however many of them it stopped.
function showSectionFailure(source, element, error) {
  const unreachable = error?.status === 0;
  notify(source, unreachable ? error.message : "");
  showText(element, error && !unreachable ? error.message : "");
}

function renderSubscription(subscription) {
  byId("no-subscription").hidden = subscription !== null;
  byId("subscription").hidden = subscription === null;
  if (subscription === null) {
    return;
  }
  const used = subscription.traffic_used_bytes;
  const limit = subscription.traffic_limit_bytes;
  const state = subscriptionState(subscription);
  byId("subscription-plan").textContent = subscription.plan;
  const status = byId("subscription-status");
  status.textContent = state.word;
  status.classList.toggle("unusable", !state.usable);
  showText(byId("subscription-advice"), state.advice);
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
    showSectionFailure("admin", byId("admin-error"), null);
  } catch (error) {
    if (error.status === 401) {
      showSignIn(error.message);
      return;
    }
    byId("admin-counters").hidden = true;
    showSectionFailure("admin", byId("admin-error"), error);
  }
}

// Asks the API who is logged in and shows the matching view.
async function loadAccount() {
  try {
    const overview = await api.me();
    notify("account", "");
    byId("unavailable").hidden = true;
    renderAccount(overview);
    if (overview.role === "admin") {
      await loadAdmin();
    } else {
      byId("admin").hidden = true;
      notify("admin", "");
    }
  } catch (error) {
    if (error.status === 401) {
      notify("account", "");
      notify("admin", "");
      showSignIn(error.message);
      return;
    }
    notifyFailure("account", error);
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

// Logout always ends the session in this browser once it is answered: the answer clears the
// cookie whatever became of the session record.
async function signOut() {
  try {
    await api.logout();
  } catch (error) {
    notifyFailure("logout", error);
    return;
  }
  for (const source of ["logout", "account", "admin"]) {
    notify(source, "");
  }
  setMode("login");
  showSignIn("", { signedOut: true });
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
    showSectionFailure("catalog", byId("catalog-error"), null);
  } catch (error) {
    showSectionFailure("catalog", byId("catalog-error"), error);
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
    showSectionFailure("vpn", byId("vpn-error"), null);
  } catch (error) {
    showSectionFailure("vpn", byId("vpn-error"), error);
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

setUpSignIn({ signedIn: loadAccount, busyWhile });
byId("logout").addEventListener("click", () => busyWhile(signOut));
byId("refresh").addEventListener("click", () => busyWhile(loadAll));
byId("retry").addEventListener("click", () => busyWhile(loadAll));

await busyWhile(loadAll);
