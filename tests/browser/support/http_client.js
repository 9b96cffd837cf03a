// One HTTP request on a connection of its own, with the answer as the wire carried it:
// every header line (repeated ones too) and the body as text.
import { request } from "node:http";
import { connect } from "node:net";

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

// Bytes that Node's client would not send (no Host, say), on a connection of their own; the
// answer is read until the server closes. method and path are what the bytes ask for.
export function sendRaw(url, bytes, { method, path }) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = connect({ host: hostname, port: Number(port) });
    const chunks = [];
    socket.setTimeout(20_000, () => socket.destroy(new Error(`${url}: no answer`)));
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("error", reject);
    socket.on("close", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      const headEnd = text.indexOf("\r\n\r\n");
      if (headEnd < 0) {
        reject(new Error(`${url}: no whole answer: ${JSON.stringify(text)}`));
        return;
      }
      const [statusLine, ...lines] = text.slice(0, headEnd).split("\r\n");
      const headers = lines.map((line) => {
        const colon = line.indexOf(":");
        return [line.slice(0, colon), line.slice(colon + 1).trim()];
      });
      resolve({ method, path, status: Number(statusLine.split(" ")[1]), headers, body: text.slice(headEnd + 4) });
    });
    socket.end(bytes);
  });
}

export function headerValues(answer, name) {
  const wanted = name.toLowerCase();
  return answer.headers.filter(([key]) => key.toLowerCase() === wanted).map(([, value]) => value);
}

export function json(answer) {
  return JSON.parse(answer.body);
}
