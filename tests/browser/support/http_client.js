// One HTTP request on a connection of its own, with the answer as the wire carried it:
// every header line (repeated ones too) and the body as text.
import { request } from "node:http";

export function send(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const outgoing = request(url, { method, headers, agent: false, timeout: 20_000 }, (answer) => {
      const chunks = [];
      answer.on("data", (chunk) => chunks.push(chunk));
      answer.on("end", () => {
        const headerList = [];
        for (let i = 0; i < answer.rawHeaders.length; i += 2) {
          headerList.push([answer.rawHeaders[i], answer.rawHeaders[i + 1]]);
        }
        resolve({
          method,
          path: new URL(url).pathname,
          status: answer.statusCode,
          headers: headerList,
          body: Buffer.concat(chunks).toString("utf8"),
        });
      });
      answer.on("error", reject);
    });
    outgoing.on("timeout", () => outgoing.destroy(new Error(`${method} ${url}: no answer`)));
    outgoing.on("error", reject);
    outgoing.end(body);
  });
}

export function headerValues(answer, name) {
  const wanted = name.toLowerCase();
  return answer.headers.filter(([key]) => key.toLowerCase() === wanted).map(([, value]) => value);
}

export function json(answer) {
  return JSON.parse(answer.body);
}
