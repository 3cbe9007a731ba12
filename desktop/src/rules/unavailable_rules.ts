// What the pages say while the service runs but cannot give its status ("status_unavailable"):
// nothing they cannot know now, neither a count nor an emptiness. A list held from an older status
// stays, marked as what the service last reported; without one, the page says that the service
// cannot report it now and shows the service's own text of why. Offline (no service) keeps the
// ordinary fallbacks.
import type { ServiceState } from "./service_state";

/** A page's word on what the service cannot report now. */
export interface UnavailableText {
  heading: string;
  text: string;
}

/** Ends each explanation below; the service's own text follows it. */
export const SERVICE_TEXT_LEAD = "The service's own message says why:";

/** The tag of a list that the service last reported, in place of a count of it. */
export const LAST_REPORTED_TAG = "LAST REPORTED";

/** The bell's word while it cannot tell whether anything awaits review. */
export const PENDING_UNKNOWN = "Pending detections unknown";

export const QUARANTINE_UNAVAILABLE: UnavailableText = {
  heading: "Backups cannot be listed now",
  text: "The protection service is running but cannot report its quarantine backups now, so they cannot be listed here.",
};

export const QUARANTINE_LAST_REPORTED: UnavailableText = {
  heading: "Backups last reported",
  text: "The protection service is running but cannot report its quarantine backups now. These are the backups it last reported; some may have changed since.",
};

export const SETTINGS_UNAVAILABLE: UnavailableText = {
  heading: "Protection settings unavailable",
  text: "The protection service is running but cannot report its settings now, so they cannot be edited or saved here until it can.",
};

export const SETTINGS_LAST_REPORTED: UnavailableText = {
  heading: "Settings last reported",
  text: "The protection service is running but cannot report its settings now, so changes cannot be saved here until it can. The form below shows the settings it last reported.",
};

export const HISTORY_UNAVAILABLE: UnavailableText = {
  heading: "Scan history unavailable",
  text: "The protection service is running but cannot report its scan history now, so it cannot be shown here.",
};

export const HISTORY_LAST_REPORTED =
  "The protection service is running but cannot report its scan history now. These are the scans and activity it last reported.";

/** Where the activity log would be, while none is held and the service cannot report it. */
export const ACTIVITY_UNAVAILABLE = "Activity appears here once the service can report its status.";

/**
 * How a list of the status shows: its records; the records of an older status, marked as last
 * reported; that the service cannot report it now (never that it is empty); or the empty state.
 * `held` is the list of the status held, null while none is.
 */
export type ListView = "records" | "last_reported" | "unavailable" | "empty";

export function list_view(state: ServiceState, held: readonly unknown[] | null): ListView {
  const some = held !== null && held.length > 0;
  if (state === "status_unavailable") return some ? "last_reported" : "unavailable";
  return some ? "records" : "empty";
}

/**
 * The tag over a list's panel (the History page's "LAST 100 SCANS", "CURRENT SESSION"): as it
 * is over the service's records; "LAST REPORTED" over those of an older status; none over what
 * says the service cannot report the list now.
 */
export function list_tag(view: ListView, tag: string): string | null {
  if (view === "last_reported") return LAST_REPORTED_TAG;
  return view === "unavailable" ? null : tag;
}

/**
 * Whether the figures of the status held (files checked, the last scan, the folders watched)
 * are shown as what the service last reported: while it cannot give its status now. Offline they
 * are the last values received, as ever.
 */
export function figures_last_reported(state: ServiceState, status_held: boolean): boolean {
  return state === "status_unavailable" && status_held;
}

/** What the Settings page says of the service's settings: nothing while it can report them. */
export function settings_note(state: ServiceState, status_held: boolean): UnavailableText | null {
  if (state !== "status_unavailable") return null;
  return status_held ? SETTINGS_LAST_REPORTED : SETTINGS_UNAVAILABLE;
}

/** The count beside "Quarantine": the backups of the status held, none while it cannot be known. */
export function quarantine_count(state: ServiceState, held: readonly unknown[] | null): number | null {
  return held === null || state === "status_unavailable" ? null : held.length;
}

/** The bell's mark: a dot while threats await review, "unknown" while that cannot be known. */
export type BellMark = "pending" | "unknown" | null;

export function bell_mark(state: ServiceState, pending: number): BellMark {
  if (state === "status_unavailable") return "unknown";
  return pending > 0 ? "pending" : null;
}

/** The tag of the threats to review: their count, or that they are the ones last reported. */
export function pending_tag(state: ServiceState, pending: number): string {
  return state === "status_unavailable" ? LAST_REPORTED_TAG : `${pending} PENDING`;
}
