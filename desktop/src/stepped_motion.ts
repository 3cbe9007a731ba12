// The hero's dashed ring turns a few frames a second instead of at the display's frame rate.
// The style sheet defines the turn (orbit-turn: 80 s, linear, forever) but holds it paused;
// this driver moves the paused animation on to where the clock says it belongs, FRAMES_PER_SECOND
// times a second. A running CSS animation, even a stepped one, has the web view wake at the
// display's rate and, drawn in software, redraw the scene each time: whole processor cores for
// a motion of 4.5° a second. Each step still costs a redraw of the ring's square, so the rate is
// as low as keeps the turn readable: at 5 a second a step moves the rim of the 290 px ring by
// 2.3 px, a little over a third of its dash pattern (about 6 px), so the dashes are seen to move
// forward; at 4 a step is nearly half a pattern and the direction of the turn gets lost.
//
// The driver stands still while the page is hidden (the window is closed to the tray or
// minimised) and has nothing to move when the sheet gives the element no animation: the user
// asked for reduced motion. Both are looked at again whenever they change.
import { useEffect, type RefObject } from "react";

export const FRAMES_PER_SECOND = 5;

/** What the driver needs of one animation (a CSSAnimation in the page). */
export interface DrivenAnimation {
  readonly playState: string;
  currentTime: CSSNumberish | null;
  readonly effect: { getComputedTiming(): { duration?: number | string | CSSNumericValue } } | null;
}

/** What the driver needs of the element and the page around it. */
export interface MotionHost {
  animations(): DrivenAnimation[];
  hidden(): boolean;
  /** Calls `listener` when the page's visibility or the motion preference changes; returns the unsubscription. */
  on_change(listener: () => void): () => void;
  now(): number;
  /** Calls `tick` every `period_ms`; returns the operation that stops it. */
  every(period_ms: number, tick: () => void): () => void;
}

/** Moves every paused animation of the host to the clock's position in its cycle. */
function place(host: MotionHost): void {
  const now = host.now();
  for (const animation of host.animations()) {
    if (animation.playState !== "paused") continue;
    const duration = animation.effect?.getComputedTiming().duration;
    if (typeof duration !== "number" || !(duration > 0)) continue;
    animation.currentTime = now % duration;
  }
}

/**
 * Drives the host's paused animations at `frames_per_second` while the page is visible and the
 * host has any; returns the operation that stops it all.
 */
export function drive_paused_animations(host: MotionHost, frames_per_second: number): () => void {
  let stop_ticks: (() => void) | null = null;
  const update = () => {
    const wanted = !host.hidden() && host.animations().length > 0;
    if (wanted && stop_ticks === null) {
      place(host);
      stop_ticks = host.every(1000 / frames_per_second, () => place(host));
    } else if (!wanted && stop_ticks !== null) {
      stop_ticks();
      stop_ticks = null;
    }
  };
  const unsubscribe = host.on_change(update);
  update();
  return () => {
    unsubscribe();
    stop_ticks?.();
    stop_ticks = null;
  };
}

/** The page's host for one element: its CSS animations, the document's visibility, the page's clock. */
function element_motion_host(element: Element): MotionHost {
  const reduced_motion = window.matchMedia("(prefers-reduced-motion: reduce)");
  return {
    animations: () => element.getAnimations(),
    hidden: () => document.visibilityState === "hidden",
    on_change: (listener) => {
      document.addEventListener("visibilitychange", listener);
      reduced_motion.addEventListener("change", listener);
      return () => {
        document.removeEventListener("visibilitychange", listener);
        reduced_motion.removeEventListener("change", listener);
      };
    },
    now: () => performance.now(),
    every: (period_ms, tick) => {
      const timer = window.setInterval(tick, period_ms);
      return () => window.clearInterval(timer);
    },
  };
}

/** Drives the paused animations of the referenced element for as long as the component lives. */
export function use_stepped_motion(ref: RefObject<Element | null>): void {
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    return drive_paused_animations(element_motion_host(element), FRAMES_PER_SECOND);
  }, [ref]);
}
