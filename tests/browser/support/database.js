// Rows that no endpoint writes (subscriptions, roles, account status), put in with psql on
// the test command's PostgreSQL. Values travel as psql variables, quoted by psql itself.
import { spawn } from "node:child_process";
import { required } from "./environment.js";

export function sql(statement, variables = {}) {
  const args = [required("QORA_TEST_DATABASE_URL"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"];
  for (const [name, value] of Object.entries(variables)) {
    args.push("-v", `${name}=${value}`);
  }
  return new Promise((resolve, reject) => {
    const psql = spawn("psql", args, { stdio: ["pipe", "pipe", "pipe"] });
    let output = "";
    let errors = "";
    psql.stdout.setEncoding("utf8").on("data", (text) => (output += text));
    psql.stderr.setEncoding("utf8").on("data", (text) => (errors += text));
    psql.on("error", reject);
    psql.on("close", (code) =>
      code === 0 ? resolve(output.trim()) : reject(new Error(`psql failed: ${errors}`)),
    );
    psql.stdin.end(statement);
  });
}

// A VPN entitlement on a plan of its own, newer than any the account has so far.
// limit and expiresAt may be null.
export async function addSubscription(email, { plan, status = "active", expiresAt, used, limit }) {
  await sql(
    `WITH new_plan AS (INSERT INTO plans (name) VALUES (:'plan') RETURNING id)
     INSERT INTO entitlements
       (user_id, product, status, plan_id, expires_at, traffic_used_bytes, traffic_limit_bytes, created_at)
     SELECT u.id, 'vpn', :'status', new_plan.id, NULLIF(:'expires', '')::timestamptz,
            :'used', NULLIF(:'limit', '')::bigint,
            now() + (SELECT count(*) FROM entitlements e WHERE e.user_id = u.id) * interval '1 second'
     FROM users u, new_plan WHERE u.email = :'email'`,
    { plan, status, email, expires: expiresAt ?? "", used, limit: limit ?? "" },
  );
}

export function setRole(email, role) {
  return sql(`UPDATE users SET role = :'role' WHERE email = :'email'`, { role, email });
}

export function setStatus(email, status) {
  return sql(`UPDATE users SET status = :'status' WHERE email = :'email'`, { status, email });
}
