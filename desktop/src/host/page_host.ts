// Everything the page asks of its host: the service's status and actions, the folder and save
// dialogs, the desktop program's own preferences and test notification, and the errors of
// actions chosen in the tray. Two hosts answer it: the desktop shell's bridge (`shell_host.ts`)
// and, in a plain browser, the preview simulation on sample data (`preview_host.ts`). The page
// entry picks one; pages and components take it from `PageHostContext`, never from props.
import { createContext, useContext } from "react";
import type { Action, DesktopPreferences, PreferenceChange, ServiceStatus } from "../types";

/**
 * One status that was read, and the moment (`next_moment`) at which its request went out: a read
 * whose moment comes after an action was carried out shows that action's effect.
 */
export interface StatusRead {
  status: ServiceStatus;
  read_at: number;
}

/**
 * Why a status read failed: the desktop program has no connection to the service ("offline": it
 * is connecting, or does not run); a connection stood but no answer came in time
 * ("not_answering": the service runs, stopped or overloaded); or the service answered with its
 * own report of why it has no status (its text, for the page to show).
 */
export type ReadFailure = { kind: "offline" } | { kind: "not_answering" } | { kind: "report"; report: string };

/** A status read that failed, and why. */
export interface FailedRead {
  failure: ReadFailure;
}

/**
 * What a carried-out action leaves: the status read after it, or null when that read failed (the
 * status loop then shows the service offline, as for any failed read; the action itself still
 * succeeded); the moment that read went out, once the action was carried out; and a notice for
 * the page ("" for none).
 */
export interface ActionOutcome {
  status: ServiceStatus | null;
  read_at: number;
  notice: string;
}

/**
 * An action that got no answer in time: the service may still carry it out, so it is not a
 * failure, and nothing is known of its effect. `notice` says so, for the notice banner;
 * `read_at` is the moment the page gave up on it (a status read from then on is the first that
 * can tell what the service holds).
 */
export interface UnansweredAction {
  unanswered: true;
  notice: string;
  read_at: number;
}

/**
 * The folders of a custom scan: the chosen paths; null when none were chosen (nothing is sent,
 * nothing shown); or a text for the error banner.
 */
export type FolderChoice = { paths: string[] } | { error: string } | null;

/** What a preference change leaves: the preferences after it, and a notice ("" for none). */
export interface PreferenceOutcome {
  preferences: DesktopPreferences;
  notice: string;
}

/**
 * The host's side of the page. Every promise that can fail rejects with the text to show (see
 * `error_text`); the `watch_…` operations return the function that stops them, after which
 * nothing they started calls back.
 */
export interface PageHost {
  /** True inside the desktop shell, false in the browser preview; what the page draws differs. */
  readonly in_desktop_shell: boolean;

  /** The status the page starts from: none inside the shell, the sample in the preview. */
  starting_status(): ServiceStatus | null;
  /**
   * Hands over the status from now on: each answer to `on_status`, each failed read to
   * `on_failure` with why it failed. The preview's demo scan moves on here.
   */
  watch_status(on_status: (read: StatusRead) => void, on_failure: (failure: ReadFailure) => void): () => void;
  /**
   * Reads the status once, outside the loop: the live configuration that a save is made on. It
   * shows every action carried out before it was asked for, from the page or elsewhere (the
   * tray), however slowly the service answers. Never rejects: a failed read resolves with why it
   * failed.
   */
  read_status(): Promise<StatusRead | FailedRead>;
  /** Hands over the error text of each action chosen outside the page (the tray menu). */
  watch_service_errors(on_error: (text: string) => void): () => void;
  /**
   * Hands over the notice of each action chosen outside the page that got no answer in time
   * (the service may still carry it out).
   */
  watch_service_notices(on_notice: (text: string) => void): () => void;
  /**
   * Carries out one action and resolves with what it left, or with `UnansweredAction` when the
   * service gave no answer in time; rejects only when the action itself failed (it was refused,
   * or never reached the service), never because the status read after it failed.
   */
  act(action: Action): Promise<ActionOutcome | UnansweredAction>;
  /** The folders of a custom scan; `typed_folder` is the preview's folder field. Never rejects. */
  choose_scan_folders(typed_folder: string): Promise<FolderChoice>;
  /** Where a quarantined file goes back to, or null when none was chosen. Never rejects. */
  choose_restore_path(threat_path: string): Promise<string | null>;

  /** The preferences a new preferences panel starts from: none inside the shell, the sample's in the preview. */
  starting_preferences(): DesktopPreferences | null;
  /** Hands over the desktop program's preferences from now on; each failed read as its text. */
  watch_preferences(on_preferences: (preferences: DesktopPreferences) => void, on_failure: (text: string) => void): () => void;
  /** Changes one preference; `current` is what the panel shows now. */
  change_preference(change: PreferenceChange, current: DesktopPreferences): Promise<PreferenceOutcome>;
  /** Asks the desktop program for a test notification. */
  test_notification(): Promise<void>;
}

export const PageHostContext = createContext<PageHost | null>(null);

/** The page's host, as the page entry provided it. */
export function use_page_host(): PageHost {
  const host = useContext(PageHostContext);
  if (!host) throw new Error("The page has no host: mount it inside PageHostContext");
  return host;
}
