// api/openapi.yaml as a checker of answers: each answer must be documented for its path,
// method and status, carry the documented headers with documented values, carry a
// Set-Cookie only where one is documented, and have a body of the documented type and
// schema (or none where no content is documented).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { parse } from "yaml";
import { contractFile } from "./environment.js";

const documentId = "openapi.yaml";

function pointerOf(segments) {
  return segments.map((s) => encodeURIComponent(String(s).replace(/~/g, "~0").replace(/\//g, "~1"))).join("/");
}

export async function loadContract() {
  const document = parse(await readFile(contractFile, "utf8"));
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema(document, documentId);

  // Follows a local $ref to the object it names and gives its pointer segments too.
  function resolve(object, segments) {
    let target = object;
    let at = segments;
    while (target && typeof target.$ref === "string" && target.$ref.startsWith("#/")) {
      at = target.$ref.slice(2).split("/").map((s) => decodeURIComponent(s).replace(/~1/g, "/").replace(/~0/g, "~"));
      target = at.reduce((node, key) => node?.[key], document);
    }
    return [target, at];
  }

  function validator(segments) {
    return ajv.compile({ $ref: `${documentId}#/${pointerOf(segments)}` });
  }

  const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
  const operations = Object.entries(document.paths).flatMap(([path, item]) =>
    methods.filter((m) => item[m] !== undefined).map((m) => ({ path, method: m.toUpperCase() })),
  );

  // Problems with one answer, as texts; none when the answer matches the document.
  function problemsWith({ method, path, status, headers, body }) {
    const where = `${method} ${path} ${status}`;
    const operation = document.paths[path]?.[method.toLowerCase()];
    if (operation === undefined) {
      return [`${method} ${path} is not documented`];
    }
    const [response, responseAt] = resolve(operation.responses?.[String(status)], [
      "paths", path, method.toLowerCase(), "responses", String(status),
    ]);
    if (response === undefined) {
      return [`${where}: status not documented`];
    }
    const problems = [];
    const valuesOf = (name) =>
      headers.filter(([key]) => key.toLowerCase() === name.toLowerCase()).map(([, value]) => value);

    const documented = Object.entries(response.headers ?? {});
    for (const [name, declared] of documented) {
      const [header, headerAt] = resolve(declared, [...responseAt, "headers", name]);
      const values = valuesOf(name);
      if (values.length === 0) {
        if (header.required) {
          problems.push(`${where}: header ${name} missing`);
        }
        continue;
      }
      const check = validator([...headerAt, "schema"]);
      for (const value of values) {
        if (!check(value)) {
          problems.push(`${where}: header ${name} ${JSON.stringify(value)} ${ajv.errorsText(check.errors)}`);
        }
      }
    }
    if (!documented.some(([name]) => name.toLowerCase() === "set-cookie") && valuesOf("set-cookie").length > 0) {
      problems.push(`${where}: Set-Cookie where none is documented`);
    }

    const content = response.content ?? {};
    const type = valuesOf("content-type")[0];
    if (Object.keys(content).length === 0) {
      if (body !== "") {
        problems.push(`${where}: a body where none is documented`);
      }
      return problems;
    }
    if (content[type] === undefined) {
      return [...problems, `${where}: Content-Type ${JSON.stringify(type)} not documented`];
    }
    let value;
    try {
      value = JSON.parse(body);
    } catch {
      return [...problems, `${where}: body is not JSON: ${JSON.stringify(body.slice(0, 200))}`];
    }
    const check = validator([...responseAt, "content", type, "schema"]);
    if (!check(value)) {
      problems.push(`${where}: body ${body.trim()} ${ajv.errorsText(check.errors)}`);
    }
    return problems;
  }

  return { document, operations, problemsWith };
}

let loaded;

// Fails with every mismatch between the answers and the document.
export async function assertMatchesContract(answers) {
  loaded ??= loadContract();
  const { problemsWith } = await loaded;
  assert.ok(answers.length > 0, "no answers to check");
  assert.deepEqual(answers.flatMap(problemsWith), []);
}
