// The sign-in form in its two modes, login and registration: Enter submits the mode shown.
// Each field is checked before sending; the API's answer is shown as it came, with the other
// mode offered when the answer points there.
import * as api from "./api.js";
import * as credentials from "./credentials.js";
import { byId, showText } from "./dom.js";

const modes = {
  login: {
    send: api.login,
    submit: "登录",
    intro: "已有账户请登录。还没有账户？请选择“注册新账户”。",
    passwordAutocomplete: "current-password",
    // A refused login: a new user who has not registered yet, or a mistyped password.
    next: { status: 401, text: "还没有账户？改为注册新账户", mode: "register" },
  },
  register: {
    send: api.register,
    submit: "注册并登录",
    intro: "用邮箱和密码创建新账户，注册后自动登录。",
    passwordAutocomplete: "new-password",
    next: { status: 409, text: "已有账户？改为登录", mode: "login" },
  },
};

let mode = "login";
const form = () => byId("credentials");

function showPasswordCounting() {
  const password = form().elements.password.value;
  showText(byId("password-counting"), credentials.passwordCounting(credentials.passwordLength(password)));
}

export function setMode(next) {
  mode = next;
  const shown = modes[mode];
  for (const tab of document.querySelectorAll("#sign-in [role=tab]")) {
    tab.setAttribute("aria-selected", String(tab.dataset.mode === mode));
  }
  byId("mode-intro").textContent = shown.intro;
  byId("submit-credentials").textContent = shown.submit;
  form().elements.password.autocomplete = shown.passwordAutocomplete;
  // The rule matters when a password is chosen; a login is checked against it all the same.
  showText(byId("password-rule"), mode === "register" ? credentials.passwordRule : "");
  for (const id of ["email-error", "password-error", "sign-in-error"]) {
    showText(byId(id), "");
  }
  byId("sign-in-next").hidden = true;
}

// Shows the form, with the reason the API gave for asking (or "") and, after a logout, the
// confirmation of it.
export function showSignIn(reason, { signedOut = false } = {}) {
  byId("account").hidden = true;
  byId("admin").hidden = true;
  byId("unavailable").hidden = true;
  showText(byId("sign-in-reason"), reason);
  byId("signed-out").hidden = !signedOut;
  showText(byId("sign-in-error"), "");
  byId("sign-in-next").hidden = true;
  byId("sign-in").hidden = false;
}

function offerOtherMode(error) {
  const next = modes[mode].next;
  const offered = error.status === next.status;
  byId("sign-in-next").hidden = !offered;
  if (offered) {
    const button = byId("switch-mode");
    button.textContent = next.text;
    button.dataset.mode = next.mode;
  }
}

async function submit(event, signedIn) {
  event.preventDefault();
  const fields = form().elements;
  const emailProblem = credentials.emailProblem(fields.email.value);
  const passwordProblem = credentials.passwordProblem(fields.password.value);
  showText(byId("email-error"), emailProblem);
  showText(byId("password-error"), passwordProblem);
  fields.email.setAttribute("aria-invalid", String(emailProblem !== ""));
  fields.password.setAttribute("aria-invalid", String(passwordProblem !== ""));
  showText(byId("sign-in-error"), "");
  byId("sign-in-next").hidden = true;
  byId("signed-out").hidden = true;
  if (emailProblem !== "" || passwordProblem !== "") {
    (emailProblem !== "" ? fields.email : fields.password).focus();
    return;
  }
  const buttons = form().querySelectorAll("button");
  buttons.forEach((button) => (button.disabled = true));
  try {
    await modes[mode].send(fields.email.value, fields.password.value);
    form().reset();
    showPasswordCounting();
    await signedIn();
  } catch (error) {
    showText(byId("sign-in-error"), error.message);
    offerOtherMode(error);
  } finally {
    buttons.forEach((button) => (button.disabled = false));
  }
}

// signedIn: what to do after a successful login or registration. busyWhile marks the page
// busy during a submission.
export function setUp({ signedIn, busyWhile }) {
  for (const tab of document.querySelectorAll("#sign-in [role=tab]")) {
    tab.addEventListener("click", () => setMode(tab.dataset.mode));
  }
  byId("switch-mode").addEventListener("click", (event) => setMode(event.currentTarget.dataset.mode));
  form().elements.password.addEventListener("input", showPasswordCounting);
  form().addEventListener("submit", (event) => busyWhile(() => submit(event, signedIn)));
  setMode("login");
}
