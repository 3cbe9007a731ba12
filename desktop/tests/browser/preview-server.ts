// Starts `vite preview` for the browser tests, hands its address to them and ends it afterwards.
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { TestProject } from "vitest/node";
import { start_preview } from "../chromium.js";
import { artifacts_dir } from "./artifacts";

declare module "vitest" {
  export interface ProvidedContext {
    preview_url: string;
  }
}

export default async function setup(project: TestProject) {
  const server = await start_preview(resolve(import.meta.dirname, "../.."));
  project.provide("preview_url", server.url);
  mkdirSync(artifacts_dir(), { recursive: true });
  return async () => {
    await server.stop();
    console.log(`Browser test screenshots: ${artifacts_dir()}`);
  };
}
