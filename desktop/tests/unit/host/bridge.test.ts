// The bridge reads the shell's globals once, when it loads: each test loads a fresh copy.
import { afterEach, expect, test, vi } from "vitest";

type Globals = { __QUENVOR_SHELL__?: unknown; __QUENVOR_IPC__?: unknown };
const globals = globalThis as Globals;

function fake_shell(invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const callbacks = new Map<number, (message: unknown) => void>();
  let next = 1;
  globals.__QUENVOR_SHELL__ = true;
  globals.__QUENVOR_IPC__ = {
    invoke: vi.fn(invoke),
    transformCallback: (fn: (message: unknown) => void) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id: number) => callbacks.delete(id),
  };
  return { callbacks, invoke: globals.__QUENVOR_IPC__ as { invoke: ReturnType<typeof vi.fn> } };
}

async function load_bridge() {
  vi.resetModules();
  return import("../../../src/host/bridge");
}

afterEach(() => {
  delete globals.__QUENVOR_SHELL__;
  delete globals.__QUENVOR_IPC__;
});

test("without the marker the page is a preview and nothing can be invoked", async () => {
  globals.__QUENVOR_IPC__ = { invoke: vi.fn() };
  const bridge = await load_bridge();
  expect(bridge.in_desktop_shell).toBe(false);
  await expect(bridge.fetch_status()).rejects.toBe("Desktop shell is not available");
});

test("the marker is read once; rejections reach the page as plain strings", async () => {
  const shell = fake_shell(async (cmd) => {
    if (cmd === "service_status") throw "Protection service is connecting or offline. Check the restart monitor in Settings.";
    if (cmd === "service_action") throw new Error("Cannot reach the local protection service.");
    return null;
  });
  const bridge = await load_bridge();
  delete globals.__QUENVOR_SHELL__;
  expect(bridge.in_desktop_shell).toBe(true);
  await expect(bridge.fetch_status()).rejects.toBe(
    "Protection service is connecting or offline. Check the restart monitor in Settings.",
  );
  await expect(bridge.send_action({ action: "pause_scan" })).rejects.toBe("Cannot reach the local protection service.");
  await bridge.save_dialog({ title: "t", defaultPath: "/home/me/a" });
  expect(shell.invoke.invoke.mock.calls).toEqual([
    ["service_status", {}],
    ["service_action", { action: { action: "pause_scan" } }],
    ["plugin:dialog|save", { options: { title: "t", defaultPath: "/home/me/a" } }],
  ]);
});

test("ending a subscription drops the page's record first, then unlistens", async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const shell = fake_shell(async (cmd, args) => {
    calls.push([cmd, args]);
    return cmd === "plugin:event|listen" ? 41 : null;
  });
  const bridge = await load_bridge();
  const seen: unknown[] = [];
  const end = await bridge.listen_event("service-error", (message) => seen.push(message.payload));
  expect(calls).toEqual([["plugin:event|listen", { event: "service-error", target: { kind: "Any" }, handler: 1 }]]);
  const handler = shell.callbacks.get(1)!;
  handler({ event: "service-error", id: 41, payload: "first" });
  await end();
  handler({ event: "service-error", id: 41, payload: "late" });
  expect(seen).toEqual(["first"]);
  expect(calls.at(-1)).toEqual(["plugin:event|unlisten", { event: "service-error", eventId: 41 }]);
  expect(shell.callbacks.size).toBe(0);
  await end();
  expect(calls).toHaveLength(2);
});
