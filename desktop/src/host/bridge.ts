// The page's only door to native code: the page API that the desktop shell injects before any
// page script runs (see desktop/README.md). `shell_host.ts` builds the page's host on it.
// Outside the shell none of it exists and the page runs as a browser preview, so nothing here is
// called there.
import type { Action, DesktopPreferences, PreferenceChange, ServiceStatus } from "../types";
import { error_text } from "../rules/error_text";

interface ShellIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

interface ShellGlobals {
  __QUENVOR_SHELL__?: unknown;
  __QUENVOR_IPC__?: ShellIpc;
}

const shell_globals = globalThis as typeof globalThis & ShellGlobals;

/** What every command rejects with outside the shell. */
export const NO_SHELL = "Desktop shell is not available";

/** True when the desktop shell set its marker before the page loaded; read once, never again. */
export const in_desktop_shell: boolean = Boolean(shell_globals.__QUENVOR_SHELL__);

/** Message passed to an event handler by the shell. */
export interface EventMessage {
  event: string;
  id: number;
  payload: unknown;
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
}

function shell_ipc(): ShellIpc | undefined {
  return in_desktop_shell ? shell_globals.__QUENVOR_IPC__ : undefined;
}

/**
 * Sends one command with its named arguments. Resolves with the reply (null for commands that
 * return nothing); rejects with the command's error as a plain string, never an Error object.
 */
export async function invoke_command<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const ipc = shell_ipc();
  if (!ipc) throw NO_SHELL;
  try {
    return (await ipc.invoke(cmd, args)) as T;
  } catch (reason) {
    throw error_text(reason);
  }
}

/** The desktop program's kept status, answered from memory. */
export function fetch_status(): Promise<ServiceStatus> {
  return invoke_command<ServiceStatus>("service_status");
}

/**
 * A status that the desktop program read after every action it had relayed (from the page or
 * the tray) was answered: what a save is built on. Slower than `fetch_status` while actions or
 * status requests are under way; rejects as it does.
 */
export function fetch_fresh_status(): Promise<ServiceStatus> {
  return invoke_command<ServiceStatus>("service_status", { fresh: true });
}

/**
 * `service_action`'s reply to an action that got no answer in time: the service may still carry
 * it out, so the desktop program does not reject; `message` says so.
 */
export interface UnansweredReply {
  unanswered: true;
  message: string;
}

function is_unanswered(reply: unknown): reply is UnansweredReply {
  if (typeof reply !== "object" || reply === null) return false;
  const { unanswered, message } = reply as Record<string, unknown>;
  return unanswered === true && typeof message === "string";
}

/**
 * Sends one action: resolves with null once the service carried it out, with the unanswered
 * reply when it gave no answer in time; rejects with the text of a failure (refused, or never
 * reached the service).
 */
export async function send_action(action: Action): Promise<UnansweredReply | null> {
  const reply = await invoke_command("service_action", { action });
  return is_unanswered(reply) ? reply : null;
}

export function fetch_desktop_preferences(): Promise<DesktopPreferences> {
  return invoke_command<DesktopPreferences>("desktop_preferences");
}

export async function set_desktop_preference(change: PreferenceChange): Promise<null> {
  await invoke_command("set_desktop_preference", { change });
  return null;
}

export async function test_notification(): Promise<null> {
  await invoke_command("test_notification");
  return null;
}

/** The folder or file picker: null when cancelled, else one path or, for `multiple`, a list. */
export function open_dialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke_command<string | string[] | null>("plugin:dialog|open", { options });
}

/** The save-file dialog: null when cancelled, else the chosen path. */
export function save_dialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke_command<string | null>("plugin:dialog|save", { options });
}

// The page's own record of its listeners: event name -> event id -> callback id. A handler runs
// only while its record exists, so a message that arrives after the unsubscription is dropped.
const listeners = new Map<string, Map<number, number>>();

/**
 * Subscribes `handler` to the event `name`. Resolves with the operation that ends the
 * subscription: it removes the page's record first, then asks the shell to unlisten.
 */
export async function listen_event(
  name: string,
  handler: (message: EventMessage) => void,
): Promise<() => Promise<void>> {
  const ipc = shell_ipc();
  if (!ipc) throw NO_SHELL;
  let event_id: number | undefined;
  const callback_id = ipc.transformCallback((message) => {
    if (event_id === undefined || !listeners.get(name)?.has(event_id)) return;
    handler(message as EventMessage);
  });
  try {
    event_id = await invoke_command<number>("plugin:event|listen", {
      event: name,
      target: { kind: "Any" },
      handler: callback_id,
    });
  } catch (reason) {
    ipc.unregisterCallback(callback_id);
    throw reason;
  }
  const id = event_id;
  let by_id = listeners.get(name);
  if (!by_id) listeners.set(name, (by_id = new Map()));
  by_id.set(id, callback_id);
  return async () => {
    const records = listeners.get(name);
    if (!records?.delete(id)) return;
    if (records.size === 0) listeners.delete(name);
    ipc.unregisterCallback(callback_id);
    await invoke_command("plugin:event|unlisten", { event: name, eventId: id });
  };
}
