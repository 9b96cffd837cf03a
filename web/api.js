// Calls to the account API. Every call sends the session cookie; a failure becomes an
// ApiError whose message is the API's own error text when it sent one.
import { apiBaseUrl } from "./config.js";

const base = apiBaseUrl.replace(/\/+$/, "");

export class ApiError extends Error {
  // status is 0 when no answer arrived at all.
  constructor(status, message) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

async function call(method, path, body) {
  const init = { method, credentials: "include", headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(base + path, init);
  } catch {
    throw new ApiError(0, "无法连接服务器，请检查网络后重试。");
  }
  if (response.status === 204) {
    return null;
  }
  const envelope = await response.json().catch(() => null);
  if (response.ok && envelope !== null && "data" in envelope) {
    return envelope.data;
  }
  const message =
    typeof envelope?.error === "string"
      ? envelope.error
      : `服务器返回了意外的答复（HTTP ${response.status}）。`;
  throw new ApiError(response.status, message);
}

export const register = (email, password) => call("POST", "/v1/auth/register", { email, password });
export const login = (email, password) => call("POST", "/v1/auth/login", { email, password });
export const logout = () => call("POST", "/v1/auth/logout");
export const me = () => call("GET", "/v1/me");
export const adminOverview = () => call("GET", "/v1/admin/overview");
export const products = () => call("GET", "/v1/products");
export const vpnStatus = () => call("GET", "/v1/vpn/status");
