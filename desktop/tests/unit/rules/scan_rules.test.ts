import { describe, expect, test } from "vitest";
import { build_demo_status } from "../../../src/host/preview";
import {
  is_scan_active,
  processed_files,
  progress_maximum,
  remaining_text,
  scan_summary,
  scan_under_way,
} from "../../../src/rules/scan_rules";
import type { ScanProgress } from "../../../src/types";

function scan(change: Partial<ScanProgress>): ScanProgress {
  return {
    id: "5b0b5f4e-6f0e-4d8f-9a51-6b1d0f2d9c11",
    kind: "quick",
    state: "running",
    scanned: 0,
    total_files: null,
    skipped: 0,
    errors: 0,
    threats: 0,
    current_path: null,
    started_at: "2026-05-03T14:15:00.000Z",
    finished_at: null,
    elapsed_seconds: 0,
    estimated_remaining_seconds: null,
    ...change,
  };
}

describe("progress bar", () => {
  test.each([
    // scanned, skipped, total, value, maximum
    [40, 10, null, 50, 51],
    [0, 0, null, 0, 1],
    [0, 0, 0, 0, 1],
    [3, 0, 0, 3, 1],
    [30, 20, 200, 50, 200],
    [500, 20, 200, 520, 200],
  ])("scanned %d + skipped %d of %s: %d of %d", (scanned, skipped, total_files, value, maximum) => {
    const record = scan({ scanned, skipped, total_files });
    expect(processed_files(record)).toBe(value);
    expect(progress_maximum(record)).toBe(maximum);
  });
});

describe("texts of the progress panel", () => {
  test.each([
    ["enumerating", null, "Estimating time\u2026"],
    ["running", 0, "About 0s remaining"],
    ["running", 125, "About 125s remaining"],
    ["paused", 7, "About 7s remaining"],
    ["completed", null, "Scan finished"],
    ["cancelled", 12, "Scan finished"],
    ["exploded", 3, "Scan finished"],
  ])("%s with estimate %s: %s", (state, estimated_remaining_seconds, text) => {
    expect(remaining_text(scan({ state, estimated_remaining_seconds }))).toBe(text);
    expect(scan_under_way(state)).toBe(!text.startsWith("Scan finished"));
  });

  test("the summary keeps plurals and writes counts without grouping", () => {
    expect(scan_summary(scan({ threats: 1, skipped: 1204, errors: 0 }))).toBe(
      "1 findings \u00b7 1204 skipped \u00b7 0 read errors",
    );
  });
});

test.each([
  [null, false],
  ["running", true],
  ["paused", true],
  ["enumerating", true],
  ["completed", false],
  ["cancelled", false],
])("a status whose scan is %s is active: %s", (state, active) => {
  const status = { ...build_demo_status("2026-05-03T14:15:00.000Z"), scan: state ? scan({ state }) : null };
  expect(is_scan_active(status)).toBe(active);
  expect(is_scan_active(null)).toBe(false);
});
