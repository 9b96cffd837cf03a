// qora-api as a child process on a loopback port, over the test command's PostgreSQL and
// Redis. stop() ends it and fails when its output holds a secret that the tests recorded.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { setTimeout as sleep } from "node:timers/promises";
import { send } from "./http_client.js";
import { freePort } from "./ports.js";
import { required } from "./environment.js";

const startTimeoutMs = 10_000;
const stopTimeoutMs = 15_000;

// Passwords, hashes and session tokens: values that no log line may carry.
const secrets = new Set();

export function recordSecret(value) {
  if (value) {
    secrets.add(value);
  }
}

export function backingServices() {
  const databaseUrl = required("QORA_TEST_DATABASE_URL");
  const redisPassword = process.env.QORA_TEST_REDIS_PASSWORD ?? "";
  recordSecret(decodeURIComponent(new URL(databaseUrl).password));
  recordSecret(redisPassword);
  return {
    QORA_DATABASE_URL: databaseUrl,
    QORA_REDIS_ADDR: required("QORA_TEST_REDIS_ADDR"),
    QORA_REDIS_PASSWORD: redisPassword,
  };
}

function leakedSecrets(output) {
  return [...secrets].filter(
    (secret) =>
      output.includes(secret) || output.includes(JSON.stringify(secret).slice(1, -1)),
  );
}

async function untilHealthy(url, child) {
  const deadline = Date.now() + startTimeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      break;
    }
    const answer = await send(`${url}/healthz`).catch(() => null);
    if (answer?.status === 200) {
      return;
    }
    await sleep(50);
  }
  throw new Error("qora-api did not start");
}

// corsOrigins: the browser origins the server allows; null for the server's default
// (http://localhost:3000). port: a free loopback port, when the
// page must know it before the server starts. environment: further variables, which win
// over the backing services (to point the server at a database that is down).
export async function startApi({ corsOrigins, port, environment = {} }) {
  port ??= await freePort();
  const child = spawn(required("QORA_API_BINARY"), [], {
    env: {
      PATH: process.env.PATH,
      TZ: "UTC",
      QORA_ENV: "development",
      QORA_HTTP_ADDR: `127.0.0.1:${port}`,
      ...(corsOrigins === null ? {} : { QORA_CORS_ORIGINS: corsOrigins.join(",") }),
      ...backingServices(),
      ...environment,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.setEncoding("utf8").on("data", (text) => (output += text));
  child.stderr.setEncoding("utf8").on("data", (text) => (output += text));
  // A test process that dies takes the server with it.
  const killOnExit = () => child.kill("SIGKILL");
  process.once("exit", killOnExit);

  const url = `http://localhost:${port}`;
  try {
    await untilHealthy(`http://127.0.0.1:${port}`, child);
  } catch (error) {
    child.kill("SIGKILL");
    throw new Error(`${error.message}:\n${output}`);
  }

  async function stop() {
    process.removeListener("exit", killOnExit);
    if (child.exitCode === null && child.signalCode === null) {
      const exited = once(child, "exit");
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), stopTimeoutMs);
      await exited;
      clearTimeout(timer);
    }
    const leaked = leakedSecrets(output);
    if (leaked.length > 0) {
      throw new Error(`qora-api wrote ${leaked.length} secret(s) to its output`);
    }
  }

  return { url, port, output: () => output, stop };
}
