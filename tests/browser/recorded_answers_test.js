// The answers that the C++ tests got from the API server (tests/support/answer_record.hpp),
// checked against api/openapi.yaml as the answers of the tests here are. CTest runs this after
// the last C++ test that records, and the recording folder is emptied before the first.
import assert from "node:assert/strict";
import { createReadStream } from "node:fs";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { loadContract } from "./support/contract.js";
import { required } from "./support/environment.js";

async function recordFiles(folder) {
  try {
    return (await readdir(folder)).filter((name) => name.endsWith(".jsonl")).map((name) => join(folder, name));
  } catch (error) {
    if (error.code === "ENOENT") {
      return [];
    }
    throw error;
  }
}

// Answers alike but for their Date are checked once; a load test repeats the same few.
function sameAnswerKey({ method, path, status, headers, body }) {
  const kept = headers.filter(([name]) => name.toLowerCase() !== "date");
  return JSON.stringify([method, path, status, kept, body]);
}

async function distinctAnswers(files) {
  const answers = new Map();
  let count = 0;
  for (const file of files) {
    const lines = createInterface({ input: createReadStream(file), crlfDelay: Infinity });
    for await (const line of lines) {
      const answer = JSON.parse(line);
      const key = sameAnswerKey(answer);
      const seen = answers.get(key) ?? answers.set(key, { answer, tests: new Set() }).get(key);
      seen.tests.add(answer.test);
      count += 1;
    }
  }
  return { answers: [...answers.values()], count };
}

test("every answer the C++ tests got from the API server matches the document", async (t) => {
  const files = await recordFiles(required("QORA_CONTRACT_RECORD"));
  const { answers, count } = await distinctAnswers(files);
  if (count === 0) {
    t.skip("no answers were recorded: run this with the C++ tests that record them");
    return;
  }
  const { problemsWith } = await loadContract();
  const problems = answers.flatMap(({ answer, tests }) =>
    problemsWith(answer).map((problem) => `${problem} (in ${[...tests].slice(0, 3).join(", ")})`),
  );
  t.diagnostic(`${count} answers from ${files.length} test processes, ${answers.length} distinct`);
  assert.deepEqual(problems, []);
});
