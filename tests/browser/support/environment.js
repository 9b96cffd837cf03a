// What the test command hands the tests, and where the repository's parts are.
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
