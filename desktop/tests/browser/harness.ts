// Shared pieces of the browser tests: Debian's Chromium, one page per test with its own context,
// a record of every request and every policy violation, an optional emulated desktop shell, and
// Playwright's fake clock for the 1 s loops.
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, expect, inject } from "vitest";
import { CHROMIUM, launch_browser } from "../chromium.js";
import type { Config } from "../../src/types";
import { artifacts_dir } from "./artifacts";


/** Chromium is required under CI=true; a developer without it gets skipped browser tests. */
export const browser_tests_skipped = !existsSync(CHROMIUM) && process.env.CI !== "true";

/** Launches Chromium for the enclosing block; the returned function gives the running browser. */
export function use_browser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch_browser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error("Chromium did not start");
    return browser;
  };
}

export const nav_button = (page: Page, name: string) =>
  page.locator(`nav[aria-label="Main navigation"] button[aria-label="${name}"]`);
export const card_button = (page: Page, kind: string) =>
  page.locator(`section.scan-option[data-kind="${kind}"] button`);

/**
 * One reply of the emulated shell: resolve with a value or reject with a text, at once or after
 * `delay_ms` of the page's (fake) clock; once given, it queues `queue_after` (see
 * `queue_replies`), e.g. a failure for the status read that follows an action.
 */
export type FakeReply = ({ resolve: unknown } | { reject: string }) & {
  delay_ms?: number;
  queue_after?: Record<string, (FakeReply | null)[]>;
};

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

// Runs in the page before its scripts, like the desktop shell's injected script: defines the
// in-shell marker and an invoke that answers from a table the test can change, recording calls.
// With `service` on, the configuration in the reply of `service_status` behaves like the
// service's: an accepted `save_config` replaces it, and `change_config` changes it from outside
// the page (the tray's monitoring items, an "allow" from another window). Replies queued for a
// command answer its next calls, one each, before the table does again.
function install_fake_shell({ replies: initial, service }: { replies: Record<string, FakeReply>; service: boolean }) {
  type Callback = (message: unknown) => void;
  type Status = { protection_enabled: boolean; config: Record<string, unknown> };
  const calls: { cmd: string; args: unknown }[] = [];
  const replies: Record<string, FakeReply> = { ...initial };
  const queued: Record<string, (FakeReply | null)[]> = {};
  const queue = (more: Record<string, (FakeReply | null)[]> = {}) => {
    for (const [name, answers] of Object.entries(more)) queued[name] = [...(queued[name] ?? []), ...answers];
  };
  // The service keeps `protection_enabled` of its status and of its configuration alike.
  const change_config = (change: Record<string, unknown>) => {
    const reply = replies.service_status;
    if (!reply || !("resolve" in reply)) return;
    const status = reply.resolve as Status;
    status.config = { ...status.config, ...structuredClone(change) };
    status.protection_enabled = Boolean(status.config.protection_enabled);
  };
  const carry_out = (cmd: string, args: Record<string, unknown>) => {
    const action = args.action as { action?: string; config?: Record<string, unknown> } | undefined;
    if (service && cmd === "service_action" && action?.action === "save_config" && action.config) {
      change_config(action.config);
    }
  };
  const callbacks = new Map<number, Callback>();
  const subscriptions: { event: string; id: number; handler: number }[] = [];
  let next_callback = 1;
  let next_event = 1;
  const ipc = Object.freeze({
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      if (cmd === "plugin:event|listen") {
        const id = next_event++;
        subscriptions.push({ event: String(args.event), id, handler: Number(args.handler) });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        const at = subscriptions.findIndex((s) => s.event === args.event && s.id === args.eventId);
        if (at >= 0) subscriptions.splice(at, 1);
        return Promise.resolve(null);
      }
      const reply = queued[cmd]?.shift() ?? replies[cmd];
      if (!reply) return Promise.reject(`Command ${cmd} not allowed by ACL`);
      const answer = () => {
        queue(reply.queue_after);
        if ("reject" in reply) return Promise.reject(reply.reject);
        carry_out(cmd, args);
        return Promise.resolve(structuredClone(reply.resolve));
      };
      if (!reply.delay_ms) return answer();
      return new Promise((done) => setTimeout(done, reply.delay_ms)).then(answer);
    },
    transformCallback(fn: Callback) {
      const id = next_callback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  });
  Object.defineProperty(window, "__QUENVOR_SHELL__", { value: true, writable: false, configurable: false });
  Object.defineProperty(window, "__QUENVOR_IPC__", { value: ipc, writable: false, configurable: false });
  Object.defineProperty(window, "__fake_shell", {
    value: {
      calls,
      replies,
      queue,
      change_config,
      emit(event: string, payload: unknown) {
        for (const s of subscriptions) {
          if (s.event === event) callbacks.get(s.handler)?.({ event, id: s.id, payload });
        }
      },
    },
  });
}

function record_policy_violations() {
  const seen: string[] = [];
  Object.defineProperty(window, "__policy_violations", { value: seen });
  document.addEventListener("securitypolicyviolation", (event) => {
    seen.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

export interface OpenOptions {
  width?: number;
  height?: number;
  /** Emulate the desktop shell with these replies (by command name). */
  shell?: Record<string, FakeReply>;
  /** The emulated shell's `service_status` keeps the configuration as the service would (see `change_config`). */
  service?: boolean;
  /** Run code in the page before its scripts (after the shell emulation). */
  before_load?: () => void;
  reduced_motion?: boolean;
}

export interface TestPage {
  page: Page;
  context: BrowserContext;
  origin: string;
  /** Requests for anything outside the page's origin (they are also blocked). */
  foreign_requests: string[];
  page_errors: string[];
  console_errors: string[];
}

const CLOCK_START = new Date("2026-05-03T14:15:00.000Z");

/** A fresh context and page at the preview's address, with the fake clock installed and paused. */
export async function open_app(browser: Browser, options: OpenOptions = {}): Promise<TestPage> {
  const base_url = inject("preview_url");
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1200, height: options.height ?? 800 },
    locale: "en-US",
    timezoneId: "UTC",
    reducedMotion: options.reduced_motion ? "reduce" : "no-preference",
  });
  const origin = new URL(base_url).origin;
  const result: TestPage = {
    page: undefined as unknown as Page,
    context,
    origin,
    foreign_requests: [],
    page_errors: [],
    console_errors: [],
  };
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`) || url.startsWith("data:")) return route.continue();
    result.foreign_requests.push(url);
    return route.abort();
  });
  context.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith("data:") && !result.foreign_requests.includes(url)) {
      result.foreign_requests.push(url);
    }
  });
  await context.addInitScript(record_policy_violations);
  if (options.shell) await context.addInitScript(install_fake_shell, { replies: options.shell, service: options.service ?? false });
  if (options.before_load) await context.addInitScript(options.before_load);
  const page = await context.newPage();
  result.page = page;
  page.on("pageerror", (error) => result.page_errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") result.console_errors.push(message.text());
  });
  await page.clock.install({ time: CLOCK_START });
  await page.goto(base_url);
  await page.locator("main#main-content h1").waitFor({ timeout: 15_000 });
  // From here on time moves only when a test advances it. Until now the page's time flowed with
  // the wall clock; pausing moves it on to the moment every test starts from and runs each timer
  // due by then at that one moment, so that a test's steps fall where it counts them. A page slow
  // to load on a busy machine (or a step of the wall clock) may already be past that moment,
  // which pausing cannot go back to: the page then pauses where it is, is moved on as far, so
  // that its timers run at one moment as well, and its date is set back to the starting moment.
  const start = new Date(CLOCK_START.getTime() + 10_000);
  try {
    await page.clock.pauseAt(start);
  } catch (error) {
    if (!String(error).includes("Cannot fast-forward to the past")) throw error;
    await page.clock.fastForward(10_000);
    await page.clock.setSystemTime(start);
  }
  return result;
}

/** What every test must leave behind: no foreign request, no policy violation, no page error. */
export async function expect_clean(app: TestPage): Promise<void> {
  const violations = await app.page.evaluate(() => (window as unknown as { __policy_violations: string[] }).__policy_violations);
  expect(violations).toEqual([]);
  expect(app.foreign_requests).toEqual([]);
  expect(app.page_errors).toEqual([]);
  expect(app.console_errors.filter((text) => /Content Security Policy|Refused to/i.test(text))).toEqual([]);
}

/** The page's calls to the emulated shell so far. */
export async function shell_calls(page: Page, cmd?: string): Promise<FakeCall[]> {
  const calls = await page.evaluate(() => (window as unknown as { __fake_shell: { calls: FakeCall[] } }).__fake_shell.calls);
  return cmd ? calls.filter((call) => call.cmd === cmd) : calls;
}

/** Changes one reply of the emulated shell. */
export async function set_reply(page: Page, cmd: string, reply: FakeReply): Promise<void> {
  await page.evaluate(
    ([name, value]) => {
      (window as unknown as { __fake_shell: { replies: Record<string, unknown> } }).__fake_shell.replies[name as string] = value;
    },
    [cmd, reply] as const,
  );
}

/**
 * Has the next calls of `cmd` answered by `answers`, one each, in order (null: by the table),
 * before the table answers again; e.g. only the status read that follows an action fails.
 */
export async function queue_replies(page: Page, cmd: string, answers: (FakeReply | null)[]): Promise<void> {
  await page.evaluate(
    ([name, list]) => {
      (window as unknown as { __fake_shell: { queue(q: Record<string, unknown>): void } }).__fake_shell.queue({ [name as string]: list });
    },
    [cmd, answers] as const,
  );
}

/**
 * Changes the configuration that the emulated shell's `service_status` answers with, as the
 * service does for a request that does not come from the page (the tray's "Pause monitoring"
 * is `{ protection_enabled: false }`); the page sees it at its next status read.
 */
export async function change_config(page: Page, change: Partial<Config>): Promise<void> {
  await page.evaluate((value) => {
    (window as unknown as { __fake_shell: { change_config(c: unknown): void } }).__fake_shell.change_config(value);
  }, change);
}

/** Emits an event from the emulated shell to the page's listeners. */
export async function emit_event(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(
    ([name, value]) => {
      (window as unknown as { __fake_shell: { emit(e: string, p: unknown): void } }).__fake_shell.emit(name as string, value);
    },
    [event, payload] as const,
  );
}

/** Text of the first match, as laid out (CSS text transforms applied). */
export async function text(page: Page, selector: string): Promise<string> {
  return (await page.locator(selector).first().innerText()).trim();
}

export const POLL = { timeout: 5_000, interval: 25 };

/**
 * Saves a screenshot of the whole page under the artifacts folder. The window is first made as
 * tall as the page, so the fixed sidebar reaches the bottom as it does in a real window, and
 * transitions are finished first.
 */
export async function save_screenshot(page: Page, name: string): Promise<string> {
  const size = page.viewportSize() ?? { width: 1200, height: 800 };
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  if (height > size.height) await page.setViewportSize({ width: size.width, height });
  await page.evaluate(() => document.fonts.ready);
  const path = join(artifacts_dir(), name);
  await page.screenshot({ path, animations: "disabled" });
  if (height > size.height) await page.setViewportSize(size);
  return path;
}

/** Saves a screenshot of the window as it is (not the whole page), after fonts and transitions. */
export async function save_window_screenshot(page: Page, name: string): Promise<string> {
  await page.evaluate(() => document.fonts.ready);
  const path = join(artifacts_dir(), name);
  await page.screenshot({ path, animations: "disabled" });
  return path;
}
