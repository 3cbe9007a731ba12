// Starts `vite preview` of the built files on 127.0.0.1 with a port the system chooses, hands
// its address to the tests and ends it by its pid afterwards.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import type { TestProject } from "vitest/node";
import { artifacts_dir } from "./artifacts";

declare module "vitest" {
  export interface ProvidedContext {
    preview_url: string;
  }
}

const START_DEADLINE_MS = 30_000;
const STOP_DEADLINE_MS = 10_000;

export default async function setup(project: TestProject) {
  const root = resolve(import.meta.dirname, "../..");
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
  const url = await new Promise<string>((resolve_url, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`vite preview printed no address within ${START_DEADLINE_MS} ms:\n${output}`));
    }, START_DEADLINE_MS);
    const read = (chunk: Buffer) => {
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
  project.provide("preview_url", url);
  mkdirSync(artifacts_dir(), { recursive: true });

  return async () => {
    if (child.exitCode === null && child.pid !== undefined) {
      const exited = new Promise<void>((done) => child.once("exit", () => done()));
      process.kill(child.pid, "SIGTERM");
      const timer = setTimeout(() => child.pid !== undefined && process.kill(child.pid, "SIGKILL"), STOP_DEADLINE_MS);
      await exited;
      clearTimeout(timer);
    }
    console.log(`Browser test screenshots: ${artifacts_dir()}`);
  };
}
