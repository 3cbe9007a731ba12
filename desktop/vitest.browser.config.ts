// Browser tests: Debian's Chromium driven by playwright-core against `vite preview` of the built
// front end, started and ended by the global set-up.
import { defineConfig } from "vitest/config";
import { version_define } from "./build-version.ts";

export default defineConfig({
  define: version_define(import.meta.dirname),
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/browser/preview-server.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
  },
});
