// api/openapi.yaml as a checker of answers: each answer must be documented for its path,
// method and status, carry the documented headers with documented values, carry a
// Set-Cookie only where one is documented, and have a body of the documented type and
// schema (or none where no content is documented). Answers outside the route table are held
// to the responses that the document's description names for them.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { isDeepStrictEqual } from "node:util";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { parse } from "yaml";
import { contractFile } from "./environment.js";

const documentId = "openapi.yaml";
const standardMethods = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"];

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

  // Compiled once per schema: the recorded answers of a whole run pass through here.
  const validators = new Map();
  function validator(segments) {
    const ref = `${documentId}#/${pointerOf(segments)}`;
    if (!validators.has(ref)) {
      validators.set(ref, ajv.compile({ $ref: ref }));
    }
    return validators.get(ref);
  }

  const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
  const operations = Object.entries(document.paths).flatMap(([path, item]) =>
    methods.filter((m) => item[m] !== undefined).map((m) => ({ path, method: m.toUpperCase() })),
  );

  const preflightPath = operations.find((o) => o.method === "OPTIONS").path;
  const component = (name) => ["components", "responses", name];

  // Where the document describes the answer to a request, as pointer segments, or a problem
  // when the status is not the one the document gives.
  function describedAt({ method, path, status, headers }) {
    const type = headers.find(([key]) => key.toLowerCase() === "content-type")?.[1] ?? "";
    // The HTTP layer refuses before routing, whatever the request said.
    if ([400, 431].includes(status) && type.startsWith("text/plain")) {
      return { at: component(status === 400 ? "MalformedRequest" : "HeaderTooLarge") };
    }
    if (method === null || path === null) {
      return { problem: `${status}: only the HTTP layer's refusals answer bytes that are no request` };
    }
    const where = `${method} ${path} ${status}`;
    const item = document.paths[path];
    const expect = (wanted, name, why) =>
      status === wanted ? { at: component(name) } : { problem: `${where}: ${why} answers ${wanted}` };
    if (method === "OPTIONS") {
      return { at: ["paths", item ? path : preflightPath, "options", "responses", String(status)] };
    }
    if (!standardMethods.includes(method)) {
      return { ...expect(405, "MethodNotAllowed", "a method that is not standard"), allow: [] };
    }
    if (item === undefined) {
      return expect(404, "NotFound", "a path that is not listed");
    }
    if (item[method.toLowerCase()] === undefined) {
      const allow = operations.filter((o) => o.path === path && o.method !== "OPTIONS").map((o) => o.method);
      return { ...expect(405, "MethodNotAllowed", "another method of a listed path"), allow };
    }
    return { at: ["paths", path, method.toLowerCase(), "responses", String(status)] };
  }

  // Problems with one answer, as texts; none when the answer matches the document.
  function problemsWith(answer) {
    const { method, path, status, headers, body } = answer;
    const where = `${method} ${path} ${status}`;
    const described = describedAt(answer);
    if (described.problem !== undefined) {
      return [described.problem];
    }
    const [response, responseAt] = resolve(
      described.at.reduce((node, key) => node?.[key], document),
      described.at,
    );
    if (response === undefined) {
      return [`${where}: status not documented`];
    }
    const problems = [];
    const valuesOf = (name) =>
      headers.filter(([key]) => key.toLowerCase() === name.toLowerCase()).map(([, value]) => value);
    if (described.allow !== undefined && !isDeepStrictEqual(valuesOf("allow"), described.allow)) {
      problems.push(`${where}: Allow ${JSON.stringify(valuesOf("allow"))}, not ${JSON.stringify(described.allow)}`);
    }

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
    let value = body;
    if (type.startsWith("application/json")) {
      try {
        value = JSON.parse(body);
      } catch {
        return [...problems, `${where}: body is not JSON: ${JSON.stringify(body.slice(0, 200))}`];
      }
    }
    const check = validator([...responseAt, "content", type, "schema"]);
    if (!check(value)) {
      problems.push(`${where}: body ${JSON.stringify(body.slice(0, 200))} ${ajv.errorsText(check.errors)}`);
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
