import { defineConfig } from "vitest/config";
import { version_define } from "./build-version.ts";

export default defineConfig({
  define: version_define(import.meta.dirname),
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
