// Browser preview: the sample status shown outside the desktop shell and the simulation that
// applies actions and advances a demo scan. Everything here is pure except `LOAD_TIME` and
// `DEMO_STATUS`, taken once when the script loads; nothing touches the computer.
import type { Action, DesktopPreferences, ServiceStatus } from "../types";
import { BUILD_VERSION } from "../version";

export const DEMO_FILES = 18429;
export const DEMO_FILES_PER_TICK = 620;
export const DEMO_TICK_MS = 1000;
export const DEMO_START_ESTIMATE_SECONDS = 30;
export const DEMO_NOTICE = "Demo updated. Browser preview does not access or protect files.";
export const DEMO_FOLDER_ERROR = "Enter a folder path for the demo scan.";
export const DEMO_PATH_PLACEHOLDER = "/home/you/Downloads";
const DEMO_ROOTS = ["/home/you/Downloads", "/home/you/Desktop"];

/** Now as RFC 3339 in UTC with milliseconds (24 characters). */
export function now_text(): string {
  return new Date().toISOString();
}

export function build_demo_status(load_time: string): ServiceStatus {
  return {
    version: BUILD_VERSION,
    protection_enabled: true,
    watcher_active: true,
    watched_roots: [...DEMO_ROOTS],
    dropped_events: 0,
    monitoring: {
      health: "healthy",
      queue_depth: 0,
      workers_active: 0,
      worker_limit: 3,
      oldest_event_age_ms: 0,
      recovery_in_progress: false,
      recovery_count: 1,
      last_recovery_at: load_time,
      retry_count: 0,
      scan_failures: 0,
      last_error: null,
    },
    yara_enabled: true,
    signature_version: 2,
    scanned_total: 128492,
    process_count: 142,
    network_received: 8391923,
    network_transmitted: 912829,
    established_connections: 18,
    threats: [],
    quarantine: [],
    scan: null,
    history: [
      {
        id: "demo-last",
        kind: "quick",
        state: "completed",
        scanned: 18429,
        total_files: 18429,
        skipped: 18,
        errors: 0,
        threats: 0,
        current_path: null,
        started_at: load_time,
        finished_at: load_time,
        elapsed_seconds: 42,
        estimated_remaining_seconds: null,
      },
    ],
    activity: [
      { at: load_time, level: "info", message: "Quick scan complete. No detections in checked files." },
      { at: load_time, level: "info", message: "Native file monitoring is watching 2 folders." },
      { at: load_time, level: "info", message: "Signature database v2 is ready." },
    ],
    config: {
      protection_enabled: true,
      watch_paths: [...DEMO_ROOTS],
      exclusions: [],
      allowed_hashes: [],
      max_file_bytes: 67108864,
      heuristics_enabled: true,
      scan_interval_hours: null,
      update_interval_hours: null,
      update_manifest_url: null,
      update_public_key: null,
      cloud_lookup_enabled: false,
    },
  };
}

function deep_freeze<T>(value: T): T {
  if (value && typeof value === "object") {
    for (const inner of Object.values(value)) deep_freeze(inner);
    Object.freeze(value);
  }
  return value;
}

/** The moment the script loaded; every time of the sample data. */
export const LOAD_TIME = now_text();
/** The sample status; never changed (the page works on a deep copy). */
export const DEMO_STATUS: ServiceStatus = deep_freeze(build_demo_status(LOAD_TIME));

/** The preferences panel's starting values outside the shell. */
export const PREVIEW_PREFERENCES: DesktopPreferences = deep_freeze({
  notifications_enabled: true,
  start_at_login: false,
  startup_available: false,
  supervisor_running: false,
  restart_count: 0,
  supervisor_state: "demo",
  last_notification_error: null,
});

/** The preferences panel's notice after a switch changes outside the shell. */
export const PREVIEW_PREFERENCE_NOTICE = "Browser preview changes do not affect your computer.";

/** What the simulation works on: the status and the simulated scanned-file counter. */
export interface PreviewState {
  status: ServiceStatus;
  demo_progress: number;
}

/** A random UUID v4; the preview may run in a context without `crypto.randomUUID`. */
export function random_uuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The local effect of one action on the preview's status. */
export function apply_preview_action(
  state: PreviewState,
  action: Action,
  now: string,
  new_id: string,
): PreviewState {
  const { status } = state;
  switch (action.action) {
    case "start_scan":
      return {
        demo_progress: 0,
        status: {
          ...status,
          scan: {
            id: new_id,
            kind: action.request.kind,
            state: "running",
            scanned: 0,
            total_files: DEMO_FILES,
            skipped: 0,
            errors: 0,
            threats: 0,
            current_path: "Illustrative browser preview",
            started_at: now,
            finished_at: null,
            elapsed_seconds: 0,
            estimated_remaining_seconds: DEMO_START_ESTIMATE_SECONDS,
          },
        },
      };
    case "pause_scan":
    case "resume_scan":
    case "cancel_scan": {
      if (!status.scan) return state;
      const next = { pause_scan: "paused", resume_scan: "running", cancel_scan: "cancelled" }[action.action];
      return { ...state, status: { ...status, scan: { ...status.scan, state: next } } };
    }
    case "save_config":
      return {
        ...state,
        status: { ...status, config: action.config, protection_enabled: action.config.protection_enabled },
      };
    default:
      return state;
  }
}

/** One 1000 ms tick: advances a running demo scan; anything else stays as it is. */
export function preview_tick(state: PreviewState, now: string): PreviewState {
  const { status } = state;
  const scan = status.scan;
  if (!scan || scan.state !== "running") return state;
  const demo_progress = state.demo_progress + DEMO_FILES_PER_TICK;
  const scanned = Math.min(DEMO_FILES, demo_progress);
  const done = scanned === DEMO_FILES;
  const next_scan = {
    ...scan,
    scanned,
    total_files: DEMO_FILES,
    state: done ? "completed" : "running",
    elapsed_seconds: scan.elapsed_seconds + 1,
    estimated_remaining_seconds: done ? null : Math.ceil((DEMO_FILES - scanned) / DEMO_FILES_PER_TICK),
    finished_at: done ? now : null,
  };
  return {
    demo_progress,
    status: {
      ...status,
      scan: next_scan,
      scanned_total: status.scanned_total + DEMO_FILES_PER_TICK,
      history: done ? [next_scan, ...status.history] : status.history,
    },
  };
}
