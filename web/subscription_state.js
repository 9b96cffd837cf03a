// What a subscription means to its user now: the word for its state and, when it cannot be
// used, why and what to do. The server returns "active" for an entitlement whose expiry has
// passed and for one whose traffic is used up; the page tells those apart itself.

export function subscriptionState(subscription, now = Date.now()) {
  const { status, expires_at: expiresAt } = subscription;
  const used = subscription.traffic_used_bytes;
  const limit = subscription.traffic_limit_bytes;
  if (expiresAt !== null && Date.parse(expiresAt) <= now) {
    return {
      word: "已过期",
      usable: false,
      advice: "订阅已过期，VPN 已无法连接。续订后即可恢复使用。",
    };
  }
  if (status === "suspended") {
    return {
      word: "已暂停",
      usable: false,
      advice: "订阅已被暂停，暂停期间无法连接 VPN。请联系客服了解原因并恢复订阅。",
    };
  }
  if (status === "active" && limit !== null && used >= limit) {
    return {
      word: "流量已用完",
      usable: false,
      advice: "本期流量已用完，VPN 暂时无法连接。增加流量或续订后即可继续使用。",
    };
  }
  if (status === "active") {
    return { word: "有效", usable: true, advice: "" };
  }
  // A status the page does not know is shown as the API sent it.
  return { word: status, usable: true, advice: "" };
}
