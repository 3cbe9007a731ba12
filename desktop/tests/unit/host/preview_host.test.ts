import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { create_preview_host } from "../../../src/host/preview_host";
import { DEMO_STATUS } from "../../../src/host/preview";
import type { ServiceStatus } from "../../../src/types";

const NOTICE = "Demo updated. Browser preview does not access or protect files.";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

test("the tick and the actions move one status on, each from the other's latest; stopping ends the ticks", async () => {
  const host = create_preview_host();
  const handed: ServiceStatus[] = [];
  const stop = host.watch_status(
    (read) => handed.push(read.status),
    () => expect.unreachable("the preview's status never fails"),
  );
  vi.advanceTimersByTime(3000);
  expect(handed).toEqual([]); // no scan runs, so no tick changes anything

  const started = await host.act({ action: "start_scan", request: { kind: "quick", paths: [] } });
  expect(started).toMatchObject({ notice: NOTICE, status: { scan: { state: "running", scanned: 0 } } });
  vi.advanceTimersByTime(2000);
  expect(handed.map((status) => status.scan?.scanned)).toEqual([620, 1240]);

  const paused = await host.act({ action: "pause_scan" });
  expect(paused.status?.scan).toMatchObject({ state: "paused", scanned: 1240, elapsed_seconds: 2 });
  vi.advanceTimersByTime(5000);
  expect(handed).toHaveLength(2);
  expect(await host.act({ action: "update_signatures" })).toEqual({ status: paused.status, read_at: expect.any(Number), notice: NOTICE });

  await host.act({ action: "resume_scan" });
  vi.advanceTimersByTime(1000);
  expect(handed.at(-1)?.scan).toMatchObject({ state: "running", scanned: 1860, elapsed_seconds: 3 });
  stop();
  vi.advanceTimersByTime(5000);
  expect(handed).toHaveLength(3);
});

test("each preview host starts from its own copy of the sample", async () => {
  const first = create_preview_host();
  await first.act({ action: "start_scan", request: { kind: "full", paths: [] } });
  const second = create_preview_host();
  expect(second.starting_status()).toEqual(DEMO_STATUS);
  expect(second.starting_status()).not.toBe(DEMO_STATUS);
  expect(first.starting_status()?.scan?.kind).toBe("full");
});

test("a read gives the simulated status as it stands; reads and actions take growing moments", async () => {
  const host = create_preview_host();
  const ticks: number[] = [];
  host.watch_status(
    (read) => ticks.push(read.read_at),
    () => expect.unreachable("the preview's status never fails"),
  );
  const before = await host.read_status();
  expect(before).toEqual({ status: DEMO_STATUS, read_at: expect.any(Number) });
  const saved = await host.act({ action: "save_config", config: { ...DEMO_STATUS.config, heuristics_enabled: false } });
  const after = await host.read_status();
  if (!("status" in before && "status" in after)) return expect.unreachable("the preview's status never fails");
  expect(after.status.config.heuristics_enabled).toBe(false);
  await host.act({ action: "start_scan", request: { kind: "quick", paths: [] } });
  vi.advanceTimersByTime(1000);
  expect(ticks).toHaveLength(1);
  const moments = [before.read_at, saved.read_at, after.read_at, ticks[0]!];
  expect(moments.every((moment, at) => at === 0 || moment > moments[at - 1]!)).toBe(true);
});
