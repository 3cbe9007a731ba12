// The version the page shows before the first status arrives, and the preview's sample shows:
// the project's own, as `project(... VERSION ...)` in the top-level CMakeLists.txt declares it.
// A build that CMake runs hands it over in QUENVOR_VERSION (its staging copy has no project
// file beside it); every other build (`npm run build` by hand, scripts/test-frontend, the
// development server) reads it from that file, one folder above the front end's.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

/** CMake's version form: one to four numbers joined by points. */
const VERSION_FORM = /^\d+(\.\d+){0,3}$/;

/** The VERSION of the first `project()` call in a CMakeLists.txt text, or null when it has none. */
export function project_version(cmake_text: string): string | null {
  // Line comments may name the command too; a bracket comment, which no project file of ours
  // holds, is not looked at.
  const text = cmake_text.replace(/#[^\n]*/g, "");
  const call = /\bproject\s*\(([^)]*)\)/i.exec(text);
  if (!call) return null;
  const words = call[1]!.split(/\s+/).filter((word) => word !== "");
  const at = words.indexOf("VERSION");
  return at >= 0 && at + 1 < words.length ? words[at + 1]! : null;
}

/**
 * The version of this build: QUENVOR_VERSION when set, else the project file's. Throws when
 * neither gives a version of CMake's form, so no build shows a made-up one.
 */
export function build_version(front_end_dir: string, env: Record<string, string | undefined> = process.env): string {
  let version = env.QUENVOR_VERSION;
  let source = "QUENVOR_VERSION";
  if (version === undefined || version === "") {
    const project_file = resolve(front_end_dir, "..", "CMakeLists.txt");
    let text: string;
    try {
      text = readFileSync(project_file, "utf8");
    } catch (error) {
      throw new Error(`No version for the build: QUENVOR_VERSION is unset and ${project_file} cannot be read (${String(error)})`);
    }
    version = project_version(text) ?? "";
    source = project_file;
  }
  if (!VERSION_FORM.test(version)) {
    throw new Error(`No version for the build: ${source} gives ${JSON.stringify(version)}, not a version such as 1.2.3`);
  }
  return version;
}

/** The `define` entry that puts the build's version into the page (`src/version.ts` reads it). */
export function version_define(front_end_dir: string): Record<string, string> {
  return { __QUENVOR_VERSION__: JSON.stringify(build_version(front_end_dir)) };
}
