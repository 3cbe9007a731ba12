// The shell's host over a fake page API: which end of an action the page hears of, and where the
// tray's errors and notices go. The bridge reads the shell's globals once, when it loads: each
// test loads a fresh copy.
import { afterEach, expect, test, vi } from "vitest";
import { build_demo_status } from "../../../src/host/preview";

type Globals = { __QUENVOR_SHELL__?: unknown; __QUENVOR_IPC__?: unknown };
const globals = globalThis as Globals;

const UNANSWERED =
  "The protection service did not answer in time. It may still carry out your request; Quenvor shows what the service holds once it answers.";
const STATUS = build_demo_status("2026-05-03T09:30:00.000Z");

// A shell whose `service_action` answers with `reply` (a text rejects), and whose events the
// test emits.
function fake_shell(reply: unknown) {
  const calls: string[] = [];
  const callbacks = new Map<number, (message: unknown) => void>();
  const events = new Map<string, number>();
  let next = 1;
  globals.__QUENVOR_SHELL__ = true;
  globals.__QUENVOR_IPC__ = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push(cmd);
      if (cmd === "service_action") {
        if (typeof reply === "string") throw reply;
        return reply;
      }
      if (cmd === "service_status") return STATUS;
      if (cmd === "plugin:event|listen") {
        events.set(String(args.event), Number(args.handler));
        return Number(args.handler);
      }
      return null;
    },
    transformCallback: (fn: (message: unknown) => void) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id: number) => callbacks.delete(id),
  };
  const emit = (event: string, payload: unknown) => {
    const id = events.get(event);
    if (id !== undefined) callbacks.get(id)?.({ event, id, payload });
  };
  return { calls, emit };
}

async function load_host() {
  vi.resetModules();
  return (await import("../../../src/host/shell_host")).shell_host;
}

afterEach(() => {
  delete globals.__QUENVOR_SHELL__;
  delete globals.__QUENVOR_IPC__;
});

// [case, service_action's answer, what act resolves with (or the text it rejects with), the
// commands it sent]
test.each<[string, unknown, unknown, string[]]>([
  ["carried out: the status after it", null, { status: STATUS, read_at: expect.any(Number), notice: "" }, ["service_action", "service_status"]],
  [
    "no answer in time: a notice, no failure, and no read of a status that cannot show it yet",
    { unanswered: true, message: UNANSWERED },
    { unanswered: true, notice: UNANSWERED, read_at: expect.any(Number) },
    ["service_action"],
  ],
  ["never reached the service: a failure", "Cannot reach the local protection service.", "Cannot reach the local protection service.", ["service_action"]],
])("act: %s", async (_case, reply, outcome, sent) => {
  const shell = fake_shell(reply);
  const host = await load_host();
  const acted = host.act({ action: "save_config", config: STATUS.config });
  if (typeof outcome === "string") await expect(acted).rejects.toBe(outcome);
  else await expect(acted).resolves.toEqual(outcome);
  expect(shell.calls).toEqual(sent);
});

test("a tray action's error goes to the error banner's handler, its notice of no answer to the notice's", async () => {
  const shell = fake_shell(null);
  const host = await load_host();
  const errors: string[] = [];
  const notices: string[] = [];
  const stop_errors = host.watch_service_errors((text) => errors.push(text));
  const stop_notices = host.watch_service_notices((text) => notices.push(text));
  // Both subscriptions settle (the fake answers without timers, so one task later).
  await new Promise((settled) => setTimeout(settled, 0));
  expect(shell.calls.filter((cmd) => cmd === "plugin:event|listen")).toHaveLength(2);
  shell.emit("service-notice", UNANSWERED);
  shell.emit("service-error", "Invalid authentication");
  expect(notices).toEqual([UNANSWERED]);
  expect(errors).toEqual(["Invalid authentication"]);
  stop_errors();
  stop_notices();
  shell.emit("service-notice", "late");
  expect(notices).toEqual([UNANSWERED]);
});

// [case, what service_status rejects with, why the read failed]
test.each<[string, unknown, unknown]>([
  ["no connection: offline", "Protection service is connecting or offline. Check the restart monitor in Settings.", { kind: "offline" }],
  ["a connection without an answer: running, not answering", "Protection service is running but not answering. Quenvor keeps trying.", { kind: "not_answering" }],
  [
    "anything else is the service's own report",
    "Could not read /home/me/notes.json: expected value at line 1 column 1",
    { kind: "report", report: "Could not read /home/me/notes.json: expected value at line 1 column 1" },
  ],
  // Only the exact texts: one that merely begins like them is the service's own.
  [
    "a report that begins like the desktop's text",
    "Protection service is running but not answering. Quenvor keeps trying. (x)",
    { kind: "report", report: "Protection service is running but not answering. Quenvor keeps trying. (x)" },
  ],
])("read_failure: %s", async (_case, rejection, failure) => {
  fake_shell(null);
  const { read_failure } = await import("../../../src/host/shell_host");
  expect(read_failure(rejection)).toEqual(failure);
});
