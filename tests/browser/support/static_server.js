// Serves web/ on a loopback port, with config.js pointing the page at the API under test.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { webDir } from "./environment.js";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export async function serveWeb({ apiBaseUrl }) {
  const config = `export const apiBaseUrl = ${JSON.stringify(apiBaseUrl)};\n`;
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, "http://page").pathname;
    // Normalised as an absolute path, it cannot climb out of web/.
    const relative = normalize(path === "/" ? "/index.html" : path);
    if (relative === "/config.js") {
      response.writeHead(200, { "Content-Type": types[".js"], "Cache-Control": "no-store" });
      response.end(config);
      return;
    }
    try {
      const body = await readFile(join(webDir, relative));
      const type = types[extname(relative)] ?? "application/octet-stream";
      response.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" });
      response.end(body);
    } catch {
      response.writeHead(404, { "Content-Type": "text/plain" });
      response.end("not found\n");
    }
  });
  server.listen(0, "127.0.0.1");
  await new Promise((resolve, reject) => {
    server.once("listening", resolve);
    server.once("error", reject);
  });
  const { port } = server.address();
  return {
    port,
    // The same page on another host name is another origin and another site.
    origin: (host = "localhost") => `http://${host}:${port}`,
    stop: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        // The browser keeps connections open; they must not hold the close up.
        server.closeAllConnections();
      }),
  };
}
