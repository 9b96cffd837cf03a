// One browser page on the account page, served next to its own qora-api, and everything the
// page's API answers were. close() stops all of it, whatever state it is in.
import { launchBrowser } from "./browser.js";
import { startApi } from "./api_server.js";
import { recordAnswers } from "./answers.js";
import { serveWeb } from "./static_server.js";
import { freePort } from "./ports.js";

// The reader's time zone differs from the server's (UTC), so local times can be told apart.
export const readerTimeZone = "Asia/Shanghai";

// pageHost: the host name the page is opened on. allowedOrigins(web): the CORS origins of
// the server, null for the server's default; by default the page's origin on localhost.
export async function openScene({ pageHost = "localhost", allowedOrigins } = {}) {
  const closers = [];
  async function close() {
    const failures = [];
    for (const closer of closers.reverse()) {
      await closer().catch((error) => failures.push(error));
    }
    closers.length = 0;
    if (failures.length > 0) {
      throw failures[0];
    }
  }

  try {
    const apiPort = await freePort();
    const web = await serveWeb({ apiBaseUrl: `http://localhost:${apiPort}` });
    closers.push(web.stop);
    const corsOrigins = allowedOrigins ? allowedOrigins(web) : [web.origin()];
    const api = await startApi({ port: apiPort, corsOrigins });
    closers.push(api.stop);
    const browser = await launchBrowser();
    closers.push(() => browser.close());
    const context = await browser.newContext({
      locale: "zh-CN",
      timezoneId: readerTimeZone,
      viewport: { width: 960, height: 720 },
    });
    const page = await context.newPage();
    const answers = await recordAnswers(page, api.url);
    return { api, web, context, page, answers, pageUrl: `${web.origin(pageHost)}/`, close };
  } catch (error) {
    await close().catch(() => {});
    throw error;
  }
}
