import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { start_read_loop } from "../../../src/host/read_loop";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A read whose answers the test gives by hand, one per request. */
function manual_read() {
  const pending: { resolve: (v: number) => void; reject: (r: unknown) => void }[] = [];
  const read = vi.fn(() => new Promise<number>((resolve, reject) => pending.push({ resolve, reject })));
  return { read, pending };
}

test("one read at a time, the next a fixed pause after each answer, failures handed on", async () => {
  const { read, pending } = manual_read();
  const seen: unknown[] = [];
  start_read_loop(read, 2000, (v) => seen.push(v), (r) => seen.push(`failed: ${r}`));
  expect(read).toHaveBeenCalledTimes(1);
  // No answer yet: no second request however long it takes.
  await vi.advanceTimersByTimeAsync(10_000);
  expect(read).toHaveBeenCalledTimes(1);
  pending[0]!.resolve(1);
  await vi.advanceTimersByTimeAsync(1999);
  expect(read).toHaveBeenCalledTimes(1);
  await vi.advanceTimersByTimeAsync(1);
  expect(read).toHaveBeenCalledTimes(2);
  pending[1]!.reject("Protection service is offline.");
  await vi.advanceTimersByTimeAsync(2000);
  expect(read).toHaveBeenCalledTimes(3);
  expect(seen).toEqual([1, "failed: Protection service is offline."]);
});

test("stopping cancels the pause; a late answer changes nothing and starts no read", async () => {
  const { read, pending } = manual_read();
  const seen: unknown[] = [];
  const stop = start_read_loop(read, 1000, (v) => seen.push(v), (r) => seen.push(r));
  pending[0]!.resolve(1);
  await vi.advanceTimersByTimeAsync(0);
  stop();
  await vi.advanceTimersByTimeAsync(5000);
  expect(read).toHaveBeenCalledTimes(1);

  const late = manual_read();
  const stop_late = start_read_loop(late.read, 1000, (v) => seen.push(v), (r) => seen.push(r));
  stop_late();
  late.pending[0]!.resolve(2);
  await vi.advanceTimersByTimeAsync(5000);
  expect(late.read).toHaveBeenCalledTimes(1);
  expect(seen).toEqual([1]);
});
