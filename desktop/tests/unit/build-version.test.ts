import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, test } from "vitest";
import { build_version, project_version } from "../../build-version";
import { BUILD_VERSION } from "../../src/version";

test.each([
  ["cmake_minimum_required(VERSION 3.25)\nproject(quenvor VERSION 0.1.4 LANGUAGES CXX)\n", "0.1.4"],
  ["# project(old VERSION 9.9.9)\nproject(\n  quenvor\n  VERSION 2.10.0 # released\n  LANGUAGES CXX)\n", "2.10.0"],
  ["PROJECT(quenvor VERSION 1.2.3.4)", "1.2.3.4"],
  ["project(quenvor LANGUAGES CXX)", null],
  ["project(quenvor VERSION)", null],
  ["add_executable(x main.cpp)", null],
])("the project() call's VERSION: %j", (text, version) => {
  expect(project_version(text)).toBe(version);
});

const folders: string[] = [];
afterEach(() => {
  for (const folder of folders.splice(0)) rmSync(folder, { recursive: true, force: true });
});

/** A project folder with the given CMakeLists.txt and the front end's folder inside it. */
function project_with(cmake_text: string | null): string {
  const root = mkdtempSync(join(tmpdir(), "quenvor-version-"));
  folders.push(root);
  if (cmake_text !== null) writeFileSync(join(root, "CMakeLists.txt"), cmake_text);
  mkdirSync(join(root, "desktop"));
  return join(root, "desktop");
}

test("CMake's QUENVOR_VERSION wins; without it the project file above the front end gives the version", () => {
  const front_end = project_with("project(quenvor VERSION 3.4.5 LANGUAGES CXX)\n");
  expect(build_version(front_end, {})).toBe("3.4.5");
  expect(build_version(front_end, { QUENVOR_VERSION: "" })).toBe("3.4.5");
  expect(build_version(front_end, { QUENVOR_VERSION: "3.4.6" })).toBe("3.4.6");
  expect(build_version(project_with(null), { QUENVOR_VERSION: "0.9" })).toBe("0.9");
});

test("no version, or one of another form, fails the build with the place it looked", () => {
  expect(() => build_version(project_with(null), {})).toThrow(/QUENVOR_VERSION is unset and .*CMakeLists\.txt cannot be read/);
  expect(() => build_version(project_with("project(quenvor LANGUAGES CXX)"), {})).toThrow(/CMakeLists\.txt gives "", not a version/);
  expect(() => build_version(project_with(null), { QUENVOR_VERSION: "1.2\";alert(1)//" })).toThrow(
    /QUENVOR_VERSION gives .*not a version/,
  );
});

test("the page is built with the project's version", () => {
  expect(BUILD_VERSION).toBe(build_version(join(import.meta.dirname, "../.."), {}));
});
