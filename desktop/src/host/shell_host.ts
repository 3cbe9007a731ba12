// The page's host inside the desktop shell, built on the bridge: the status read once a second,
// each action followed by a fresh status, the folder and save dialogs, the desktop program's
// preferences read every two seconds, and the errors and notices of the tray's actions.
import {
  fetch_desktop_preferences,
  fetch_fresh_status,
  fetch_status,
  listen_event,
  open_dialog,
  save_dialog,
  send_action,
  set_desktop_preference,
  test_notification,
} from "./bridge";
import { error_text } from "../rules/error_text";
import type { ServiceStatus } from "../types";
import type { PageHost, ReadFailure, StatusRead } from "./page_host";
import { start_read_loop } from "./read_loop";
import { next_moment } from "./read_order";

/** What `service_status` rejects with while the desktop program holds no status and has no connection. */
export const STATUS_OFFLINE = "Protection service is connecting or offline. Check the restart monitor in Settings.";
/** What it rejects with while it holds no status because its last request got no answer in time. */
export const STATUS_NOT_ANSWERING = "Protection service is running but not answering. Quenvor keeps trying.";

/**
 * Why a status read failed, from the desktop program's rejection: its two texts of holding no
 * status (no connection; a connection without an answer), or else the service's own text of why
 * it could not give its status (a file it cannot read, named), passed on unchanged.
 */
export function read_failure(reason: unknown): ReadFailure {
  const text = error_text(reason);
  if (text === STATUS_OFFLINE) return { kind: "offline" };
  if (text === STATUS_NOT_ANSWERING) return { kind: "not_answering" };
  return { kind: "report", report: text };
}

/** Pause between a status answer and the next request. */
export const STATUS_POLL_MS = 1000;
/** Pause between an answer of `desktop_preferences` and the next read. */
export const PREFERENCES_POLL_MS = 2000;

/** Hands each payload of the event `name` over as text until the returned function is called. */
function watch_event(name: string, on_text: (text: string) => void): () => void {
  let alive = true;
  const subscription = listen_event(name, (message) => {
    if (alive) on_text(error_text(message.payload));
  });
  subscription.catch(() => {});
  return () => {
    alive = false;
    subscription.then((end) => end()).catch(() => {});
  };
}

/** One status read through `fetch`, with the moment its request went out. */
async function read_status_now(fetch: () => Promise<ServiceStatus> = fetch_status): Promise<StatusRead> {
  const read_at = next_moment();
  return { status: await fetch(), read_at };
}

/** A dialog answer as a list of paths, or null when it was cancelled or is not a path list. */
function chosen_paths(answer: unknown): string[] | null {
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer) && answer.every((path) => typeof path === "string")) return answer;
  return null;
}

export const shell_host: PageHost = {
  in_desktop_shell: true,

  // No status until the first answer: the page starts offline.
  starting_status: () => null,

  // At start and 1000 ms after every answer.
  watch_status: (on_status, on_failure) =>
    start_read_loop(read_status_now, STATUS_POLL_MS, on_status, (reason) => on_failure(read_failure(reason))),

  // Not the kept status: one read after the actions relayed so far were answered, so that a
  // change the tray made a moment ago is in it however slowly the service answers.
  read_status: () =>
    read_status_now(fetch_fresh_status).catch((reason: unknown) => ({ failure: read_failure(reason) })),

  watch_service_errors: (on_error) => watch_event("service-error", on_error),

  // A tray action that got no answer: not a failure, the service may still carry it out.
  watch_service_notices: (on_notice) => watch_event("service-notice", on_notice),

  // The action's own answer decides: once the desktop program has resolved it, the service has
  // carried it out. A status read that fails after it goes where a failed read of the loop goes
  // (the loop's next read shows the offline state), not to the error banner: shown as the
  // action's failure, it would invite a retry that the service refuses as already handled. No
  // answer in time is no failure either (the service may still carry it out): the page says so
  // and waits for a status, which the loop reads; reading one now would only repeat the last.
  async act(action) {
    const unanswered = await send_action(action);
    const read_at = next_moment();
    if (unanswered !== null) return { unanswered: true, notice: unanswered.message, read_at };
    let status: ServiceStatus | null = null;
    try {
      status = await fetch_status();
    } catch {
      // Left to the status loop.
    }
    return { status, read_at, notice: "" };
  },

  // A cancelled or failed dialog ends the scan's start without a message.
  async choose_scan_folders() {
    let answer: unknown;
    try {
      answer = await open_dialog({ directory: true, multiple: true, title: "Select folders to scan" });
    } catch {
      return null;
    }
    const paths = chosen_paths(answer);
    return paths === null ? null : { paths };
  },

  async choose_restore_path(threat_path) {
    let answer: unknown;
    try {
      answer = await save_dialog({
        title: "Restore file — restored files may be detected again",
        defaultPath: threat_path,
      });
    } catch {
      return null;
    }
    return typeof answer === "string" ? answer : null;
  },

  starting_preferences: () => null,

  // At once, then 2000 ms after every answer.
  watch_preferences: (on_preferences, on_failure) =>
    start_read_loop(fetch_desktop_preferences, PREFERENCES_POLL_MS, on_preferences, (reason) => on_failure(error_text(reason))),

  // Nothing changes on the page before the desktop program answers; then it is read again.
  async change_preference(change) {
    await set_desktop_preference(change);
    return { preferences: await fetch_desktop_preferences(), notice: "" };
  },

  async test_notification() {
    await test_notification();
  },
};
