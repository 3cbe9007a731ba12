import { expect, test } from "vitest";
import {
  age_seconds_text,
  dropped_events_closing,
  last_scan_note,
  pending_count_text,
  signature_layer_text,
} from "../../../src/rules/dashboard_rules";
import { HERO_STATES } from "../../../src/rules/hero";
import { build_demo_status } from "../../../src/host/preview";

const status = build_demo_status("2026-05-03T14:15:00.000Z");

test.each([
  [0, "00"],
  [7, "07"],
  [12, "12"],
  [123, "123"],
])("pending count %d -> %s", (count, shown) => {
  expect(pending_count_text(count)).toBe(shown);
});

test.each([
  [0, "0.0s"],
  [1234, "1.2s"],
  [12000, "12.0s"],
  [999, "1.0s"],
  [49, "0.0s"],
])("oldest change %d ms -> %s", (ms, shown) => {
  expect(age_seconds_text(ms)).toBe(shown);
});

test("last scan note: grouped file count, plain error count, a hint without a scan", () => {
  expect(last_scan_note({ ...status.history[0]!, scanned: 18429, errors: 1204 })).toBe("18,429 files \u00b7 1204 read errors");
  expect(last_scan_note(undefined)).toBe("Run your first quick scan");
});

test.each([
  [null, "SHA-256 database v1"],
  [{ ...status, signature_version: 0, yara_enabled: false }, "SHA-256 database v0"],
  [{ ...status, signature_version: 7, yara_enabled: true }, "SHA-256 database v7 + YARA rules"],
])("signature layer %#", (given, shown) => {
  expect(signature_layer_text(given)).toBe(shown);
});

test.each([
  ["active", true, "The last watched-folder recovery pass finished."],
  ["active", false, "The last watched-folder recovery pass finished."],
  ["degraded", true, "Automatic recovery checks watched folders and retries incomplete scans."],
  ["recovering", true, "Automatic recovery checks watched folders and retries incomplete scans."],
  ["inactive", false, "Watched-folder recovery resumes when monitoring is enabled."],
  ["degraded", false, "Watched-folder recovery resumes when monitoring is enabled."],
] as const)("dropped-events closing: hero %s, protection %s", (hero, protection, sentence) => {
  expect(dropped_events_closing(HERO_STATES[hero], protection)).toBe(sentence);
});
