// The page's host in a plain browser: the preview simulation answers on sample data and nothing
// reaches the computer. It owns the simulated status, so the 1 s demo-scan tick and the actions
// both start from its latest value and never undo each other.
import { NO_SHELL } from "./bridge";
import type { Action } from "../types";
import type { ActionOutcome, PageHost } from "./page_host";
import { next_moment } from "./read_order";
import {
  apply_preview_action,
  DEMO_FOLDER_ERROR,
  DEMO_NOTICE,
  DEMO_STATUS,
  DEMO_TICK_MS,
  now_text,
  PREVIEW_PREFERENCE_NOTICE,
  PREVIEW_PREFERENCES,
  preview_tick,
  random_uuid,
  type PreviewState,
} from "./preview";

/** The preview's host: every action is answered at once, never left unanswered. */
export type PreviewHost = Omit<PageHost, "act"> & { act(action: Action): Promise<ActionOutcome> };

/** A preview host of its own, starting from a deep copy of the sample status. */
export function create_preview_host(): PreviewHost {
  let state: PreviewState = { status: structuredClone(DEMO_STATUS), demo_progress: 0 };
  return {
    in_desktop_shell: false,

    starting_status: () => state.status,

    // Moves a running demo scan on once a second; the status never fails to come.
    watch_status(on_status) {
      const timer = setInterval(() => {
        const next = preview_tick(state, now_text());
        if (next === state) return;
        state = next;
        on_status({ status: next.status, read_at: next_moment() });
      }, DEMO_TICK_MS);
      return () => clearInterval(timer);
    },

    // The simulated status as it stands.
    read_status: async () => ({ status: state.status, read_at: next_moment() }),

    // There is no tray.
    watch_service_errors: () => () => {},
    watch_service_notices: () => () => {},

    // Every action is simulated and says so, also one without an effect; each is answered.
    async act(action) {
      state = apply_preview_action(state, action, now_text(), random_uuid());
      return { status: state.status, read_at: next_moment(), notice: DEMO_NOTICE };
    },

    // No folder dialog: the folder typed on the Scans page, trimmed.
    async choose_scan_folders(typed_folder) {
      const folder = typed_folder.trim();
      return folder === "" ? { error: DEMO_FOLDER_ERROR } : { paths: [folder] };
    },

    // No save dialog, so nothing is restored.
    choose_restore_path: async () => null,

    starting_preferences: () => ({ ...PREVIEW_PREFERENCES }),

    // Nothing to read: the panel keeps its starting values until a switch changes one.
    watch_preferences: () => () => {},

    async change_preference(change, current) {
      const key = change.setting === "notifications" ? "notifications_enabled" : "start_at_login";
      return { preferences: { ...current, [key]: change.enabled }, notice: PREVIEW_PREFERENCE_NOTICE };
    },

    // Never offered (its button is disabled in the preview).
    test_notification: () => Promise.reject(NO_SHELL),
  };
}
