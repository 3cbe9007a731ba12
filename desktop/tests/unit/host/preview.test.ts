import { describe, expect, test } from "vitest";
import {
  apply_preview_action,
  build_demo_status,
  DEMO_STATUS,
  LOAD_TIME,
  preview_tick,
  random_uuid,
  type PreviewState,
} from "../../../src/host/preview";
import type { Action } from "../../../src/types";

const LOADED = "2026-05-03T14:15:00.000Z";
const NOW = "2026-05-03T14:16:00.000Z";
const ID = "0b6fd5a4-90f3-4d43-8a59-3d8f0e1c2b7a";

function fresh(): PreviewState {
  return { status: build_demo_status(LOADED), demo_progress: 0 };
}

function act(state: PreviewState, action: Action): PreviewState {
  return apply_preview_action(state, action, NOW, ID);
}

const start = (kind: "quick" | "full" | "custom" = "quick", paths: string[] = []): Action => ({
  action: "start_scan",
  request: { kind, paths },
});

describe("sample status", () => {
  // The sample lists threats and quarantine before scan; the service's replies put scan first.
  // Nothing serialises the sample, so only the set of keys matters to a reader.
  test("has the nineteen keys, Linux sample folders and the load time everywhere", () => {
    const status = build_demo_status(LOADED);
    expect(Object.keys(status)).toEqual([
      "version", "protection_enabled", "watcher_active", "watched_roots", "dropped_events", "monitoring",
      "yara_enabled", "signature_version", "scanned_total", "process_count", "network_received",
      "network_transmitted", "established_connections", "threats", "quarantine", "scan", "history",
      "activity", "config",
    ]);
    expect(status.watched_roots).toEqual(["/home/you/Downloads", "/home/you/Desktop"]);
    expect(status.config.watch_paths).toEqual(status.watched_roots);
    expect(Object.keys(status.config)).toHaveLength(11);
    expect(status.monitoring.last_recovery_at).toBe(LOADED);
    expect(status.history.map((h) => [h.id, h.started_at, h.finished_at])).toEqual([["demo-last", LOADED, LOADED]]);
    expect(status.activity.every((a) => a.at === LOADED && a.level === "info")).toBe(true);
  });

  test("is built once at load, frozen, with a 24-character UTC load time", () => {
    expect(LOAD_TIME).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(DEMO_STATUS.history[0]?.finished_at).toBe(LOAD_TIME);
    expect(Object.isFrozen(DEMO_STATUS.history[0])).toBe(true);
    const copy = structuredClone(DEMO_STATUS);
    copy.scanned_total += 1;
    expect(DEMO_STATUS.scanned_total).toBe(128492);
  });
});

describe("demo scan ticks", () => {
  test("a quick scan runs 30 ticks to completed and enters the history", () => {
    let state = act(fresh(), start());
    expect(state.status.scan).toMatchObject({
      id: ID, kind: "quick", state: "running", scanned: 0, total_files: 18429,
      current_path: "Illustrative browser preview", started_at: NOW, estimated_remaining_seconds: 30,
    });
    for (let tick = 1; tick <= 29; tick++) {
      state = preview_tick(state, NOW);
      expect([state.status.scan?.scanned, state.status.scan?.estimated_remaining_seconds, state.status.scan?.state])
        .toEqual([620 * tick, 30 - tick, "running"]);
      expect(state.status.history).toHaveLength(1);
    }
    const done_at = "2026-05-03T14:16:30.000Z";
    state = preview_tick(state, done_at);
    expect(state.status.scan).toMatchObject({
      scanned: 18429, state: "completed", estimated_remaining_seconds: null, elapsed_seconds: 30, finished_at: done_at,
    });
    expect(state.status.history.map((h) => h.id)).toEqual([ID, "demo-last"]);
    expect(state.status.history[0]).toEqual(state.status.scan);
    expect(state.status.scanned_total).toBe(128492 + 30 * 620);
    // A finished scan no longer moves.
    expect(preview_tick(state, NOW)).toBe(state);
  });

  test("pause holds after tick k; resume continues from there", () => {
    let state = act(fresh(), start("full"));
    for (let i = 0; i < 4; i++) state = preview_tick(state, NOW);
    state = act(state, { action: "pause_scan" });
    for (let i = 0; i < 10; i++) expect(preview_tick(state, NOW)).toBe(state);
    expect(state.status.scan).toMatchObject({ state: "paused", scanned: 2480, elapsed_seconds: 4 });
    state = preview_tick(act(state, { action: "resume_scan" }), NOW);
    expect(state.status.scan).toMatchObject({ state: "running", scanned: 3100, elapsed_seconds: 5 });
  });

  test("cancel keeps the counters and adds no history; a new start begins at zero", () => {
    let state = act(fresh(), start());
    state = preview_tick(preview_tick(state, NOW), NOW);
    state = act(state, { action: "cancel_scan" });
    expect(state.status.scan).toMatchObject({ state: "cancelled", scanned: 1240 });
    expect(preview_tick(state, NOW)).toBe(state);
    expect(state.status.history).toHaveLength(1);
    state = preview_tick(act(state, start("custom", ["/home/you/Projects"])), NOW);
    expect(state.status.scan).toMatchObject({ kind: "custom", scanned: 620, current_path: "Illustrative browser preview" });
  });

  test("ticks and actions never change the state they were given", () => {
    const before = act(fresh(), start());
    const snapshot = structuredClone(before);
    preview_tick(before, NOW);
    act(before, { action: "pause_scan" });
    expect(before).toEqual(snapshot);
  });
});

describe("other actions in the preview", () => {
  test("without a scan, pause, resume and cancel change nothing", () => {
    const state = fresh();
    for (const action of ["pause_scan", "resume_scan", "cancel_scan"] as const) {
      expect(act(state, { action })).toBe(state);
    }
  });

  test("save_config replaces the configuration and protection_enabled, nothing else", () => {
    const state = fresh();
    const config = { ...state.status.config, protection_enabled: false, update_manifest_url: "https://example.org/s.json" };
    const next = act(state, { action: "save_config", config });
    expect(next.status.config).toEqual(config);
    expect(next.status.protection_enabled).toBe(false);
    expect(next.status.watcher_active).toBe(true);
    expect({ ...next.status, config: null, protection_enabled: null }).toEqual({
      ...state.status, config: null, protection_enabled: null,
    });
  });

  test.each<Action>([
    { action: "update_signatures" },
    { action: "quarantine", id: ID },
    { action: "allow", id: ID },
    { action: "restore", id: ID, destination: "/tmp/x" },
    { action: "delete_quarantine", id: ID },
    { action: "set_protection", enabled: false },
  ])("$action changes nothing", (action) => {
    const state = fresh();
    expect(act(state, action)).toBe(state);
  });
});

test("random_uuid gives version 4 identifiers", () => {
  const ids = new Set(Array.from({ length: 50 }, random_uuid));
  expect(ids.size).toBe(50);
  for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});
