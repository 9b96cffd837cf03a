// Debian's Chromium, headless, through Playwright.
import { chromium } from "playwright-core";

export function launchBrowser() {
  const args = ["--disable-dev-shm-usage"];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid?.() === 0) {
    args.push("--no-sandbox");
  }
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args,
    timeout: 30_000,
  });
}
