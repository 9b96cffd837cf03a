// Rows that no endpoint writes (subscriptions, roles, account status), locks held and schemas
// of the tests' own, put in with psql on the test command's PostgreSQL. Values travel as psql
// variables, quoted by psql itself.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { setTimeout as sleep } from "node:timers/promises";
import { required } from "./environment.js";

// psql on the test database, fed on standard input; `finished` settles with its output when
// it ends. applicationName tells its session apart in pg_stat_activity.
function startPsql(variables, applicationName = "qora-browser-tests") {
  const args = [required("QORA_TEST_DATABASE_URL"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"];
  for (const [name, value] of Object.entries(variables)) {
    args.push("-v", `${name}=${value}`);
  }
  const psql = spawn("psql", args, {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, PGAPPNAME: applicationName },
  });
  const finished = new Promise((resolve, reject) => {
    let output = "";
    let errors = "";
    psql.stdout.setEncoding("utf8").on("data", (text) => (output += text));
    psql.stderr.setEncoding("utf8").on("data", (text) => (errors += text));
    psql.on("error", reject);
    psql.on("close", (code) =>
      code === 0 ? resolve(output.trim()) : reject(new Error(`psql failed: ${errors}`)),
    );
  });
  return { stdin: psql.stdin, finished };
}

export function sql(statement, variables = {}) {
  const psql = startPsql(variables);
  psql.stdin.end(statement);
  return psql.finished;
}

// Runs `statement` in a transaction that stays open, with the locks it took, until release().
export async function holdInTransaction(statement, variables = {}) {
  const applicationName = `qora-held-${randomUUID()}`;
  const psql = startPsql(variables, applicationName);
  psql.stdin.write(`BEGIN;\n${statement};\n`);
  const release = async () => {
    psql.stdin.end("ROLLBACK;\n");
    await psql.finished;
  };
  let ended = false;
  psql.finished.then(
    () => (ended = true),
    () => (ended = true),
  );
  try {
    for (let waited = 0; ; waited += 50) {
      const state = await sql(`SELECT state FROM pg_stat_activity WHERE application_name = :'name'`, {
        name: applicationName,
      });
      if (state === "idle in transaction") {
        return { release };
      }
      if (ended) {
        await psql.finished;
        throw new Error("psql ended before the transaction was open");
      }
      if (waited > 10_000) {
        throw new Error(`the transaction was not open after 10 s (${state})`);
      }
      await sleep(50);
    }
  } catch (error) {
    await release().catch(() => {});
    throw error;
  }
}

// A schema of its own in the test database, dropped by drop(). The server reaches it through
// the search path of the URL that withSearchPath gives.
export async function throwawaySchema(setup) {
  const name = `contract_${randomUUID().replaceAll("-", "")}`;
  await sql(`CREATE SCHEMA :"schema"; SET search_path = :"schema"; ${setup}`, { schema: name });
  return {
    name,
    withSearchPath: (url) => {
      const changed = new URL(url);
      changed.searchParams.set("options", `-csearch_path=${name},public`);
      return changed.href;
    },
    drop: () => sql(`DROP SCHEMA :"schema" CASCADE`, { schema: name }),
  };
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
