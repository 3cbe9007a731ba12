import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
import { version_define } from "./build-version.ts";
import { policy_with_script_hashes, script_hash_source } from "./content-policy.ts";

// `vite preview` serves the built files with the production policy header, hashes of the built
// script files included, as the desktop shell serves them from its embedded assets.
function production_policy_header(): Plugin {
  return {
    name: "quenvor-production-policy",
    configurePreviewServer(server) {
      const assets = resolve(server.config.root, server.config.build.outDir, "assets");
      const hashes = readdirSync(assets)
        .filter((name) => name.endsWith(".js"))
        .sort()
        .map((name) => script_hash_source(readFileSync(join(assets, name))));
      const policy = policy_with_script_hashes(hashes);
      server.middlewares.use((_req, res, next) => {
        res.setHeader("Content-Security-Policy", policy);
        next();
      });
    },
  };
}

export default defineConfig({
  plugins: [react(), production_policy_header()],
  define: version_define(import.meta.dirname),
  // The shipped program embeds every built file; nothing is fetched at run time.
  build: {
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: "es2022",
  },
  server: { host: "localhost", port: 1420, strictPort: true },
  preview: { host: "127.0.0.1" },
});
