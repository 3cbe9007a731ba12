import { expect, test } from "vitest";
import { choose_hero_state } from "../../../src/rules/hero";
import { build_demo_status } from "../../../src/host/preview";
import type { Health } from "../../../src/types";

const base = build_demo_status("2026-05-03T14:15:00.000Z");

test.each([
  // service, protection on, watcher active, health, chosen
  ["offline", true, true, "healthy", "inactive"],
  // Not answering: as offline, monitoring cannot be confirmed.
  ["not_answering", true, true, "healthy", "inactive"],
  ["connected", false, true, "healthy", "inactive"],
  ["connected", false, true, "degraded", "inactive"],
  ["connected", true, false, "healthy", "degraded"],
  ["connected", true, true, "degraded", "degraded"],
  ["connected", true, false, "recovering", "degraded"],
  ["connected", true, true, "starting", "recovering"],
  ["connected", true, true, "recovering", "recovering"],
  ["connected", true, true, "healthy", "active"],
  ["connected", true, true, "disabled", "active"],
  // Running without giving its status: whatever the last status said, the state is not known.
  ["status_unavailable", true, true, "healthy", "unknown"],
  ["status_unavailable", false, true, "healthy", "unknown"],
  ["status_unavailable", true, false, "degraded", "unknown"],
] as const)(
  "service %s, protection %s, watcher %s, health %s: %s",
  (service, protection_enabled, watcher_active, health: Health, chosen) => {
    const status = { ...base, protection_enabled, watcher_active, monitoring: { ...base.monitoring, health } };
    expect(choose_hero_state(status, service).className).toBe(chosen);
  },
);

test("no status is inactive, unless the service runs and says why it has none", () => {
  const hero = choose_hero_state(null, "offline");
  expect(hero).toMatchObject({ className: "inactive", label: "FILE MONITORING INACTIVE" });
  expect(hero.title.split("\n")).toEqual(["Your protection.", "Ready when you are."]);
  const unknown = choose_hero_state(null, "status_unavailable");
  expect(unknown).toMatchObject({ className: "unknown", label: "FILE MONITORING STATUS UNKNOWN" });
  expect(unknown.title.split("\n")).toEqual(["Service running.", "Status unavailable."]);
  expect(unknown.message).not.toMatch(/connect|inactive|offline/i);
});
