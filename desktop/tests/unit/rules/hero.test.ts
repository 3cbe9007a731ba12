import { expect, test } from "vitest";
import { choose_hero_state } from "../../../src/rules/hero";
import { build_demo_status } from "../../../src/host/preview";
import type { Health } from "../../../src/types";

const base = build_demo_status("2026-05-03T14:15:00.000Z");

test.each([
  // offline, protection on, watcher active, health, chosen
  [true, true, true, "healthy", "inactive"],
  [false, false, true, "healthy", "inactive"],
  [false, false, true, "degraded", "inactive"],
  [false, true, false, "healthy", "degraded"],
  [false, true, true, "degraded", "degraded"],
  [false, true, false, "recovering", "degraded"],
  [false, true, true, "starting", "recovering"],
  [false, true, true, "recovering", "recovering"],
  [false, true, true, "healthy", "active"],
  [false, true, true, "disabled", "active"],
] as const)(
  "offline %s, protection %s, watcher %s, health %s: %s",
  (offline, protection_enabled, watcher_active, health: Health, chosen) => {
    const status = { ...base, protection_enabled, watcher_active, monitoring: { ...base.monitoring, health } };
    expect(choose_hero_state(status, offline).className).toBe(chosen);
  },
);

test("no status is inactive", () => {
  const hero = choose_hero_state(null, false);
  expect(hero).toMatchObject({ className: "inactive", label: "FILE MONITORING INACTIVE" });
  expect(hero.title.split("\n")).toEqual(["Your protection.", "Ready when you are."]);
});
