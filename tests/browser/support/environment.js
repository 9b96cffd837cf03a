// What the test command hands the tests, and where the repository's parts are.
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

export const repoDir = fileURLToPath(new URL("../../../", import.meta.url));
export const webDir = fileURLToPath(new URL("../../../web/", import.meta.url));
export const contractFile = fileURLToPath(new URL("../../../api/openapi.yaml", import.meta.url));

export function required(name) {
  const value = process.env[name];
  if (value === undefined || value === "") {
    throw new Error(`${name} is not set: run these tests through scripts/test.sh`);
  }
  return value;
}

// Runs the test command's services script: "freeze redis", "thaw redis", "stop postgres".
export function services(action, service) {
  execFileSync(required("QORA_TEST_SERVICES"), [action, service], { stdio: "inherit" });
}
