// How values of the API are shown to a reader of Simplified Chinese.

const numbers = new Intl.NumberFormat("zh-CN");
const oneDecimal = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 1 });
const dateTime = new Intl.DateTimeFormat("zh-CN", { dateStyle: "long", timeStyle: "short" });
const byteUnits = ["B", "KB", "MB", "GB", "TB", "PB", "EB"];

const roleNames = { admin: "管理员", user: "普通用户" };
const serviceStates = { operational: "运行正常" };
const productStates = { active: "在售" };
const billingUnits = { subscription: "按订阅计费" };

// Words the page knows are translated; any other value is shown as the API sent it.
const word = (names) => (value) => names[value] ?? value;

export const roleName = word(roleNames);
export const serviceState = word(serviceStates);
export const productState = word(productStates);
export const billingUnit = word(billingUnits);

export function count(value) {
  return numbers.format(value);
}

// Decimal units, as traffic allowances are sold.
export function bytes(value) {
  let unit = 0;
  let scaled = value;
  while (Math.abs(scaled) >= 1000 && unit < byteUnits.length - 1) {
    scaled /= 1000;
    unit += 1;
  }
  return `${scaled < 100 ? oneDecimal.format(scaled) : numbers.format(Math.round(scaled))} ${byteUnits[unit]}`;
}

// In the reader's own time zone.
export function expiry(timestamp) {
  return timestamp === null ? "长期有效" : dateTime.format(new Date(timestamp));
}

export function traffic(used, limit) {
  return limit === null ? `${bytes(used)}（不限流量）` : `${bytes(used)} / ${bytes(limit)}`;
}

// Share of the allowance used, 0 to 100; null when there is no limit to measure against.
export function trafficPercent(used, limit) {
  if (limit === null) {
    return null;
  }
  if (limit <= 0) {
    return 100;
  }
  return Math.min(100, Math.max(0, (used / limit) * 100));
}
