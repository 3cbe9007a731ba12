import { expect, test } from "vitest";
import { drive_paused_animations, type DrivenAnimation, type MotionHost } from "../../src/stepped_motion";

/** A host whose clock, timers, visibility and animations the test moves by hand. */
function fake_host(animations: DrivenAnimation[]) {
  const state = {
    now: 0,
    hidden: false,
    animations,
    listeners: new Set<() => void>(),
    timers: new Map<number, { period: number; tick: () => void; next: number }>(),
    next_timer: 1,
  };
  const host: MotionHost = {
    animations: () => state.animations,
    hidden: () => state.hidden,
    on_change: (listener) => {
      state.listeners.add(listener);
      return () => state.listeners.delete(listener);
    },
    now: () => state.now,
    every: (period, tick) => {
      const id = state.next_timer++;
      state.timers.set(id, { period, tick, next: state.now + period });
      return () => state.timers.delete(id);
    },
  };
  const advance = (ms: number) => {
    const until = state.now + ms;
    for (;;) {
      const due = [...state.timers.values()].filter((t) => t.next <= until).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      state.now = due.next;
      due.next += due.period;
      due.tick();
    }
    state.now = until;
  };
  const changed = () => state.listeners.forEach((listener) => listener());
  return { host, state, advance, changed };
}

function ring(duration = 80_000, playState = "paused"): DrivenAnimation {
  return { playState, currentTime: 0, effect: { getComputedTiming: () => ({ duration }) } };
}

test("a paused animation follows the clock at the frame rate, through its cycle, and stops with the driver", () => {
  const turn = ring();
  const running = ring(80_000, "running");
  const { host, state, advance } = fake_host([turn, running]);
  state.now = 1000;
  const stop = drive_paused_animations(host, 4);
  expect(turn.currentTime).toBe(1000);
  advance(249);
  expect(turn.currentTime).toBe(1000);
  advance(1);
  expect(turn.currentTime).toBe(1250);
  advance(80_000);
  expect(turn.currentTime).toBe(1250);
  // An animation the sheet runs itself is left alone.
  expect(running.currentTime).toBe(0);
  expect(state.timers.size).toBe(1);
  stop();
  expect(state.timers.size).toBe(0);
  expect(state.listeners.size).toBe(0);
  advance(1000);
  expect(turn.currentTime).toBe(1250);
});

test("no ticks while the page is hidden or the sheet gives no animation (reduced motion); back on change", () => {
  const turn = ring();
  const { host, state, advance, changed } = fake_host([]);
  drive_paused_animations(host, 8);
  expect(state.timers.size).toBe(0);

  state.animations = [turn];
  state.now = 500;
  changed();
  expect(state.timers.size).toBe(1);
  expect(turn.currentTime).toBe(500);

  state.hidden = true;
  changed();
  expect(state.timers.size).toBe(0);
  advance(10_000);
  expect(turn.currentTime).toBe(500);

  // Shown again: the ring stands where the clock says at once, and moves on.
  state.hidden = false;
  changed();
  expect(turn.currentTime).toBe(10_500);
  expect(state.timers.size).toBe(1);
  changed();
  expect(state.timers.size).toBe(1);
});

test("an animation without a usable duration is not touched", () => {
  const odd = [ring(0), ring(Number.NaN), { playState: "paused", currentTime: 7, effect: null }];
  const { host, advance } = fake_host(odd);
  drive_paused_animations(host, 8);
  advance(1000);
  expect(odd.map((a) => a.currentTime)).toEqual([0, 0, 7]);
});
