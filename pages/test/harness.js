// Browser rig for page tests: a loopback static server over the assembled page assets and a headless
// Debian chromium that may load nothing but that server.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { installMockBridge } from "./mock-bridge.js";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

export const pagesDir = () => {
  const dir = process.env.QUORVEL_PAGES_DIR;
  if (!dir || !fs.existsSync(path.join(dir, "bridge.js"))) {
    throw new Error("QUORVEL_PAGES_DIR must name the built pages-assets folder (build target pages_assets)");
  }
  return dir;
};

export const shotsDir = () => {
  const dir = process.env.QUORVEL_SHOTS_DIR ?? path.join(os.tmpdir(), "quorvel-page-shots");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

function startServer(root) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "");
    const file = path.resolve(root, rel);
    if (!file.startsWith(path.resolve(root) + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// One browser and server per test file; close() tears both down.
export async function startRig() {
  const server = await startServer(pagesDir());
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QUORVEL_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  // Anything but the loopback asset server is refused, so a page can never reach the network.
  await context.route("**/*", (route) =>
    route.request().url().startsWith(origin + "/") ? route.continue() : route.abort("blockedbyclient"),
  );
  const failures = [];

  return {
    origin,
    failures,
    // Opens a page with the mock bridge and a controllable clock; page errors fail the test file.
    async open(name, { answers = {}, viewport = { width: 420, height: 64 }, query = "", clock = true } = {}) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      page.on("pageerror", (err) => failures.push(`${name}: ${err.message}`));
      page.on("console", (m) => {
        if (m.type() === "error") failures.push(`${name}: console: ${m.text()}`);
      });
      // A missing asset (a font, a module) or a blocked outside load is a fault of the page.
      page.on("response", (r) => {
        if (r.status() >= 400) failures.push(`${name}: ${r.status()} ${r.url()}`);
      });
      page.on("requestfailed", (r) => failures.push(`${name}: failed ${r.url()}`));
      const bridge = await installMockBridge(page, answers);
      if (clock) await page.clock.install({ time: 0 });
      await page.goto(`${origin}/${name}${query}`);
      await page.evaluate(() => document.fonts.ready);
      // From here the page's time moves only when the test runs the clock.
      if (clock) await pauseClock(page);
      return { page, bridge };
    },
    async close() {
      await context.close();
      server.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Freezes the page's clock a moment after where it stands, however long loading took: a fixed
// instant is already past when a busy machine needs more than that to load the page.
export async function pauseClock(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 50);
      return;
    } catch (err) {
      if (!String(err.message).includes("Cannot fast-forward to the past")) throw err;
    }
  }
}

// Polls in real time (the page's own clock may be frozen) until fn(arg) in the page is truthy.
export async function waitFor(page, fn, arg, timeoutMs = 3000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Polls a node-side condition (such as recorded bridge calls) in real time.
export async function until(fn, timeoutMs = 3000) {
  const end = Date.now() + timeoutMs;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Real time for bridge round trips through node to finish when nothing visible marks their end.
export const pause = (ms = 60) => new Promise((r) => setTimeout(r, ms));
