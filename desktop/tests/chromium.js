// Shared by the browser tests and the benchmark: Debian's Chromium through playwright-core, and
// `vite preview` of the built front end on 127.0.0.1 with a port the system chooses.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";

/** @returns {Promise<import("playwright-core").Browser>} */
export async function launch_browser() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/install-deps`);
  // Playwright starts Chromium with a fresh temporary profile of its own. The sandbox needs a
  // normal user; as root Chromium refuses to start with it.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

const START_DEADLINE_MS = 30_000;
const STOP_DEADLINE_MS = 10_000;

/**
 * Starts `vite preview` of `root`/dist and waits, with a deadline, for the address it prints.
 * @param {string} root the front end's folder
 * @returns {Promise<{ url: string, stop: () => Promise<void> }>}
 */
export async function start_preview(root) {
  if (!existsSync(resolve(root, "dist/index.html"))) {
    throw new Error("No built front end in dist/: run `npm run build` first.");
  }
  const vite_bin = resolve(createRequire(import.meta.url).resolve("vite/package.json"), "../bin/vite.js");
  const child = spawn(
    process.execPath,
    [vite_bin, "preview", "--host", "127.0.0.1", "--port", "0", "--strictPort"],
    { cwd: root, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NO_COLOR: "1" } },
  );
  let output = "";
  /** @type {string} */
  const url = await new Promise((resolve_url, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`vite preview printed no address within ${START_DEADLINE_MS} ms:\n${output}`));
    }, START_DEADLINE_MS);
    /** @param {Buffer} chunk */
    const read = (chunk) => {
      output += chunk.toString();
      const found = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(output.replace(/\x1b\[[0-9;]*m/g, ""));
      if (found) {
        clearTimeout(timer);
        resolve_url(found[0]);
      }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`vite preview ended with code ${code} before it served:\n${output}`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return;
    const pid = child.pid;
    const exited = new Promise((done) => child.once("exit", done));
    process.kill(pid, "SIGTERM");
    const timer = setTimeout(() => process.kill(pid, "SIGKILL"), STOP_DEADLINE_MS);
    await exited;
    clearTimeout(timer);
  };
  return { url, stop };
}
