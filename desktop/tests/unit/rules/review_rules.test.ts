import { expect, test } from "vitest";
import { finding_methods, first_finding_name, quarantine_tag, staged_path } from "../../../src/rules/review_rules";
import type { Finding, QuarantineEntry, Threat } from "../../../src/types";

const AT = "2026-05-03T09:30:00.000Z";

const threat: Threat = {
  id: "00000000-0000-4000-8000-000000000001",
  path: "/home/me/sample.exe",
  sha256: "a".repeat(64),
  size: 0,
  detected_at: AT,
  findings: [],
  status: "quarantined",
};

function entry(change: Partial<QuarantineEntry>): QuarantineEntry {
  return { id: threat.id, threat, quarantined_at: AT, source_removed: true, staging_path: null, restored_at: null, ...change };
}

test.each([
  [AT, true, "RESTORED BACKUP", "subtle-tag"],
  [AT, false, "RESTORED BACKUP", "subtle-tag danger"],
  [null, true, "ISOLATED", "subtle-tag"],
  [null, false, "INCOMPLETE \u2014 REVIEW", "subtle-tag danger"],
])("restored_at %s, source_removed %s: %s", (restored_at, source_removed, text, className) => {
  expect(quarantine_tag(entry({ restored_at, source_removed }))).toEqual({ text, className });
});

test.each([
  [null, null],
  ["", null],
  ["/home/me/.hold/sample.exe", "/home/me/.hold/sample.exe"],
])("staging path %j -> %j", (staging_path, shown) => {
  expect(staged_path(entry({ staging_path }))).toBe(shown);
});

test("methods in order joined by ' + ', the first finding's name, empty without findings", () => {
  const finding = (method: string, name: string): Finding => ({ name, method, severity: "high", explanation: "" });
  const two = { ...threat, findings: [finding("sha256", "Trojan.Sample"), finding("yara", "Loader")] };
  expect(finding_methods(two)).toBe("sha256 + yara");
  expect(first_finding_name(two, "Detected file")).toBe("Trojan.Sample");
  expect(finding_methods(threat)).toBe("");
  expect(first_finding_name(threat)).toBe("");
  expect(first_finding_name(threat, "Detected file")).toBe("Detected file");
});
