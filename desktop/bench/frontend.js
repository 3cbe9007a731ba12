// Front-end benchmark: the size of every built file, raw and as one Brotli stream (the form the
// desktop program embeds), and the time from navigation to the dashboard's first full render in
// Chromium, served by `vite preview`. Prints figures; asserts nothing.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join, relative, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { launch_browser, start_preview } from "../tests/chromium.js";

const ROOT = resolve(import.meta.dirname, "..");
const DIST = join(ROOT, "dist");
const RUNS = Number(process.env.BENCH_RUNS ?? 25);
const SCRIPT_TARGET = 75 * 1024;
const RENDER_TARGET_MS = 150;

/** @param {string} dir @returns {string[]} */
function files_under(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files_under(path) : [path];
  });
}

/** @param {number} n */
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

function sizes() {
  const rows = files_under(DIST)
    .map((path) => {
      const raw = readFileSync(path);
      const brotli = brotliCompressSync(raw, {
        params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
      });
      return { path: `/${relative(DIST, path)}`, raw: raw.length, brotli: brotli.length };
    })
    .sort((a, b) => b.raw - a.raw);
  console.log("Built files (raw / Brotli, quality 11):");
  for (const row of rows) {
    console.log(`  ${row.path.padEnd(58)} ${String(row.raw).padStart(9)} B ${String(row.brotli).padStart(9)} B`);
  }
  const total = rows.reduce((sum, row) => ({ raw: sum.raw + row.raw, brotli: sum.brotli + row.brotli }), { raw: 0, brotli: 0 });
  console.log(`  ${"total".padEnd(58)} ${String(total.raw).padStart(9)} B ${String(total.brotli).padStart(9)} B`);
  const script = rows.find((row) => row.path.startsWith("/assets/") && row.path.endsWith(".js"));
  if (script) {
    console.log(`Module script: ${kb(script.raw)} raw, ${kb(script.brotli)} Brotli (target at most ${kb(SCRIPT_TARGET)}: ${script.brotli <= SCRIPT_TARGET ? "met" : "MISSED"})`);
  }
  const css = rows.find((row) => row.path.endsWith(".css"));
  if (css) console.log(`Style sheet: ${kb(css.raw)} raw, ${kb(css.brotli)} Brotli`);
}

// Runs in the page before its scripts: notes when the dashboard's frame, heading and footer are
// in the document, then the first animation frame after that (the first paint that shows it).
function watch_first_render() {
  const marks = /** @type {{ dom?: number, frame?: number, fonts?: number }} */ ({});
  Object.defineProperty(window, "__render_marks", { value: marks });
  const done = () => {
    const heading = document.querySelector("main#main-content h1");
    return heading?.textContent === "Protection at a glance" && document.querySelector("main#main-content .app-footer");
  };
  const observer = new MutationObserver(() => {
    if (marks.dom !== undefined || !done()) return;
    marks.dom = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => {
      marks.frame = performance.now();
    });
    document.fonts.ready.then(() => {
      marks.fonts = performance.now();
    });
  });
  observer.observe(document, { childList: true, subtree: true });
}

/** @param {number[]} values @param {number} q */
function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
}

/** @param {number[]} values */
const summary = (values) =>
  `median ${quantile(values, 0.5).toFixed(1)} ms, p90 ${quantile(values, 0.9).toFixed(1)} ms, best ${Math.min(...values).toFixed(1)} ms`;

/**
 * Navigates `page` to `url` and returns the marks of `watch_first_render`.
 * @param {import("playwright-core").Page} page @param {string} url
 */
async function measure(page, url) {
  await page.goto(url);
  await page.waitForFunction(
    () => {
      const marks = /** @type {any} */ (window).__render_marks;
      return marks.frame !== undefined && marks.fonts !== undefined;
    },
    undefined,
    { timeout: 15_000 },
  );
  return /** @type {{ dom: number, frame: number, fonts: number }} */ (
    await page.evaluate(() => /** @type {any} */ (window).__render_marks)
  );
}

// A page with the dashboard's heading and footer and nothing else: what the browser itself
// needs on this machine to show a document, for reading the figures above against.
function start_baseline() {
  const html =
    '<!doctype html><title>b</title><main id="main-content"><h1>Protection at a glance</h1><footer class="app-footer">f</footer></main>';
  const server = createServer((_request, response) => {
    response.setHeader("Content-Type", "text/html");
    response.end(html);
  });
  return new Promise((resolve_url) =>
    server.listen(0, "127.0.0.1", () => {
      const address = /** @type {import("node:net").AddressInfo} */ (server.address());
      resolve_url({ url: `http://127.0.0.1:${address.port}/`, stop: () => server.close() });
    }),
  );
}

async function first_render() {
  const server = await start_preview(ROOT);
  const baseline = /** @type {{ url: string, stop: () => void }} */ (await start_baseline());
  const browser = await launch_browser();
  try {
    // Warm: one window navigated again and again, as the desktop program's web view loads its
    // page into a running browser engine. The first load only warms the engine up.
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.addInitScript(watch_first_render);
    const page = await context.newPage();
    await measure(page, server.url);
    const warm = [];
    const bare = [];
    for (let run = 0; run < RUNS; run++) {
      warm.push(await measure(page, server.url));
      bare.push(await measure(page, baseline.url));
    }
    await context.close();
    // Cold: a fresh browser context (new renderer, empty cache) for every load.
    const cold = [];
    for (let run = 0; run < Math.min(RUNS, 10); run++) {
      const fresh = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      await fresh.addInitScript(watch_first_render);
      cold.push(await measure(await fresh.newPage(), server.url));
      await fresh.close();
    }
    console.log(`Navigation to the dashboard's first full render (1200x800, ${RUNS} warm and ${cold.length} cold loads):`);
    console.log(`  warm, markup complete:     ${summary(warm.map((r) => r.dom))}`);
    console.log(`  warm, first full render:   ${summary(warm.map((r) => r.frame))}`);
    console.log(`  warm, fonts loaded:        ${summary(warm.map((r) => r.fonts))}`);
    console.log(`  cold, first full render:   ${summary(cold.map((r) => r.frame))}`);
    console.log(`  bare document, same frame: ${summary(bare.map((r) => r.frame))}`);
    const median = quantile(warm.map((r) => r.frame), 0.5);
    console.log(`First render target under ${RENDER_TARGET_MS} ms (warm median): ${median < RENDER_TARGET_MS ? "met" : "MISSED"}`);
  } finally {
    await browser.close();
    await server.stop();
    baseline.stop();
  }
}

sizes();
await first_render();
