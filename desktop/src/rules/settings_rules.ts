// Pure rules of the settings form: what it shows over the live configuration, the user's changes
// and the configuration it sends back.
import type { Config, DesktopPreferences } from "../types";

const MEBIBYTE = 1_048_576;

/** One choice of a select: the number it stands for and its text. */
export interface Choice {
  value: number;
  text: string;
}

/** "Maximum file size": n MiB for n = 16, 32, 64, 128, 256. */
export const FILE_SIZE_CHOICES: readonly Choice[] = [16, 32, 64, 128, 256].map((n) => ({
  value: n * MEBIBYTE,
  text: `${n} MiB`,
}));

/** Schedules in hours; 0 stands for none and is stored as null. */
export const SCAN_SCHEDULE_CHOICES: readonly Choice[] = [
  { value: 0, text: "Manual scans only" },
  { value: 24, text: "Every 24 hours while service runs" },
  { value: 168, text: "Every 7 days while service runs" },
];

export const UPDATE_SCHEDULE_CHOICES: readonly Choice[] = [
  { value: 0, text: "Manual updates only" },
  { value: 24, text: "Every 24 hours while service runs" },
  { value: 168, text: "Every 7 days while service runs" },
];

/** A file size limit as the select names it: whole MiB, else whole KiB, else bytes. */
export function file_size_text(bytes: number): string {
  if (bytes % MEBIBYTE === 0) return `${bytes / MEBIBYTE} MiB`;
  if (bytes % 1024 === 0) return `${bytes / 1024} KiB`;
  return `${bytes} bytes`;
}

/** A schedule of some hours as the select names it, in the words of the fixed choices. */
export function schedule_text(hours: number): string {
  return hours === 1 ? "Every hour while service runs" : `Every ${hours} hours while service runs`;
}

/**
 * The choices of a select with the saved value among them: a value that matches none of the
 * fixed choices (set through the API) gets a choice of its own, in the order of the values, so
 * the select shows it as it is and sends it back unchanged.
 */
export function with_saved_choice(choices: readonly Choice[], saved: number, text_of: (value: number) => string): Choice[] {
  if (choices.some((choice) => choice.value === saved)) return [...choices];
  const at = choices.findIndex((choice) => choice.value > saved);
  const extra = { value: saved, text: text_of(saved) };
  return at < 0 ? [...choices, extra] : [...choices.slice(0, at), extra, ...choices.slice(at)];
}

/** The choices of a select with each of `saved` among them (see `with_saved_choice`). */
export function with_saved_choices(choices: readonly Choice[], saved: readonly number[], text_of: (value: number) => string): Choice[] {
  return saved.reduce<Choice[]>((all, value) => with_saved_choice(all, value, text_of), [...choices]);
}

/** The value a schedule select shows: null as 0. */
export function schedule_shown(hours: number | null): number {
  return hours ?? 0;
}

/** A schedule choice as stored: 0 as null, never 0. */
export function schedule_stored(choice: number): number | null {
  return choice === 0 ? null : choice;
}

/**
 * The lines of a text area: split at line feeds, each trimmed (which also drops a carriage
 * return), empty ones dropped; order and duplicates kept.
 */
export function split_lines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

/** A one-line field: trimmed, or null when nothing is left. */
export function trimmed_or_null(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

/** What the form edits as text. */
export interface ConfigTexts {
  watch_paths_text: string;
  exclusions_text: string;
  feed_url_text: string;
  public_key_text: string;
}

export function config_texts(config: Config): ConfigTexts {
  return {
    watch_paths_text: config.watch_paths.join("\n"),
    exclusions_text: config.exclusions.join("\n"),
    feed_url_text: config.update_manifest_url ?? "",
    public_key_text: config.update_public_key ?? "",
  };
}

/** The fields of the form with one value each: the two switches, the three selects, the four texts. */
export type FormFields = Pick<
  Config,
  "protection_enabled" | "heuristics_enabled" | "max_file_bytes" | "scan_interval_hours" | "update_interval_hours"
> &
  ConfigTexts;

/**
 * What the user changed in the form. A field in `fields` holds the user's value and is shown
 * and saved as such; any other follows the live configuration, so a change made elsewhere while
 * the form is open (the tray's monitoring items) shows in the form and is saved as it stands.
 * The allowed hashes are edited by removal only: the live list without `removed_hashes`, so an
 * "allow" made meanwhile from a detection report is not lost.
 */
export interface FormEdits {
  fields: Partial<FormFields>;
  removed_hashes: readonly string[];
}

export const NO_EDITS: FormEdits = { fields: {}, removed_hashes: [] };

function live_fields(live: Config): FormFields {
  return {
    protection_enabled: live.protection_enabled,
    heuristics_enabled: live.heuristics_enabled,
    max_file_bytes: live.max_file_bytes,
    scan_interval_hours: live.scan_interval_hours,
    update_interval_hours: live.update_interval_hours,
    ...config_texts(live),
  };
}

/** What the form shows over the live configuration: the user's values where changed, the live ones elsewhere. */
export function shown_fields(live: Config, edits: FormEdits): FormFields & { allowed_hashes: string[] } {
  return {
    ...live_fields(live),
    ...edits.fields,
    allowed_hashes: live.allowed_hashes.filter((hash) => !edits.removed_hashes.includes(hash)),
  };
}

/**
 * The user set `key` to `value`. A value equal to the live one is no change of the user's, so
 * the field follows the live configuration again; but not while a save is on its way
 * (`saving`): the live configuration is about to change, and the user's value must outlast it.
 */
export function with_field<K extends keyof FormFields>(
  live: Config,
  edits: FormEdits,
  key: K,
  value: FormFields[K],
  saving = false,
): FormEdits {
  const { [key]: _previous, ...others } = edits.fields;
  const fields: Partial<FormFields> = !saving && value === live_fields(live)[key] ? others : { ...others, [key]: value };
  return { ...edits, fields };
}

/** The user removed `hash` from the allowed hashes (every copy of it). */
export function with_removed_hash(edits: FormEdits, hash: string): FormEdits {
  return edits.removed_hashes.includes(hash) ? edits : { ...edits, removed_hashes: [...edits.removed_hashes, hash] };
}

/**
 * The configuration to save: the live one with the user's changes. Every key stays where it was
 * received (the service refuses keys it does not know, so nothing is added or dropped); a field
 * the user did not change goes as it stands live, `cloud_lookup_enabled` (no control) always.
 */
export function config_to_save(live: Config, edits: FormEdits): Config {
  const shown = shown_fields(live, edits);
  // An edited text is read as the form reads it; one left alone goes back exactly as received.
  const parsed = <T,>(key: keyof ConfigTexts, parse: (text: string) => T, received: T): T => {
    const text = edits.fields[key];
    return text !== undefined ? parse(text) : received;
  };
  return {
    ...live,
    protection_enabled: shown.protection_enabled,
    heuristics_enabled: shown.heuristics_enabled,
    max_file_bytes: shown.max_file_bytes,
    scan_interval_hours: shown.scan_interval_hours,
    update_interval_hours: shown.update_interval_hours,
    watch_paths: parsed("watch_paths_text", split_lines, live.watch_paths),
    exclusions: parsed("exclusions_text", split_lines, live.exclusions),
    update_manifest_url: parsed("feed_url_text", trimmed_or_null, live.update_manifest_url),
    update_public_key: parsed("public_key_text", trimmed_or_null, live.update_public_key),
    allowed_hashes: shown.allowed_hashes,
  };
}

/**
 * The edits left once the service accepted a save of `sent` and a status read after it has
 * given `live`: those made while the save was on its way, unless they say what `live` says
 * (which shows the same and follows it from now on). The saved values are the live ones now, so
 * those fields follow it again.
 */
export function edits_after_save(current: FormEdits, sent: FormEdits, live: Config): FormEdits {
  const now = live_fields(live);
  const fields = Object.fromEntries(
    Object.entries(current.fields).filter(([key, value]) => {
      const field = key as keyof FormFields;
      return !(field in sent.fields && sent.fields[field] === value) && now[field] !== value;
    }),
  ) as Partial<FormFields>;
  return { fields, removed_hashes: current.removed_hashes.filter((hash) => !sent.removed_hashes.includes(hash)) };
}

/** Whether the user changed anything in the form. */
export function has_edits(edits: FormEdits): boolean {
  return Object.keys(edits.fields).length > 0 || edits.removed_hashes.length > 0;
}

/**
 * The Settings form's changes as the page's shared state holds them. The form goes when the page
 * is left, and with it what the user changed, except the changes of a Save that was not sent (the
 * settings it is made on could not be read, or its action never reached the service): the page
 * said that they are still in the form, so they are, on every return to the page, until a save
 * is sent or none is left (the user discards them, or sets each back to the service's value).
 */
export interface SettingsDraft {
  edits: FormEdits;
  /** The changes are those of a Save that was not sent, kept until a save is sent or none is left. */
  kept: boolean;
  /** The Settings page is shown. */
  open: boolean;
  /**
   * A save is reading the settings it is made on, or being sent: whether it goes is not known
   * yet. Its changes cannot be discarded meanwhile: it takes them when the read answers.
   */
  sending: boolean;
  /** Saves begun and not settled: on their way, or sent with no status read since. */
  unsettled: number;
}

export const NO_DRAFT: SettingsDraft = { edits: NO_EDITS, kept: false, open: false, sending: false, unsettled: 0 };

/**
 * What became of a save: not sent (the settings it is made on could not be read, or its action
 * never reached the service: the bridge's text says so); sent (carried out, or not answered in
 * time: the service has it, or may); or failed (refused: the service's text says why).
 */
export type SaveEnd = "not_sent" | "sent" | "failed";

export type DraftChange =
  | { kind: "opened" }
  | { kind: "left" }
  /** The user changed the form; `saving`: a save is unsettled (see `with_field`). */
  | { kind: "edited"; edit: (edits: FormEdits, saving: boolean) => FormEdits }
  | { kind: "discarded" }
  | { kind: "save_begun" }
  | { kind: "save_ended"; end: SaveEnd }
  /** A status read after a sent save has given `live`. */
  | { kind: "save_settled"; sent: FormEdits; live: Config };

// Off the page, the changes go, as the form did, unless they are kept or a save still decides
// whether they are.
function dropped_off_the_page(draft: SettingsDraft): SettingsDraft {
  return draft.open || draft.kept || draft.sending ? draft : { ...draft, edits: NO_EDITS };
}

/** The draft after `change`. Changes are kept only while there are some. */
export function next_draft(draft: SettingsDraft, change: DraftChange): SettingsDraft {
  const next = changed_draft(draft, change);
  return next.kept && !has_edits(next.edits) ? { ...next, kept: false } : next;
}

function changed_draft(draft: SettingsDraft, change: DraftChange): SettingsDraft {
  switch (change.kind) {
    case "opened":
      return { ...draft, open: true };
    case "left":
      return dropped_off_the_page({ ...draft, open: false });
    case "edited":
      return { ...draft, edits: change.edit(draft.edits, draft.unsettled > 0) };
    case "discarded":
      // What the form showed when Save was pressed is what that save sends, never less.
      return draft.sending ? draft : { ...draft, edits: NO_EDITS, kept: false };
    case "save_begun":
      return { ...draft, sending: true, unsettled: draft.unsettled + 1 };
    case "save_ended": {
      // A sent save stays unsettled until a status read after it; the others end here.
      const unsettled = change.end === "sent" ? draft.unsettled : draft.unsettled - 1;
      const kept = change.end === "not_sent" ? true : change.end === "sent" ? false : draft.kept;
      return dropped_off_the_page({ ...draft, sending: false, unsettled, kept });
    }
    case "save_settled": {
      return { ...draft, unsettled: draft.unsettled - 1, edits: edits_after_save(draft.edits, change.sent, change.live) };
    }
  }
}

/** The restart monitor's tag: "DEMO" in the preview, else whether the supervisor runs. */
export function monitor_tag_text(in_desktop_shell: boolean, preferences: DesktopPreferences | null): string {
  if (!in_desktop_shell) return "DEMO";
  return preferences?.supervisor_running ? "MONITOR RUNNING" : "MONITOR UNAVAILABLE";
}

/** The restart line, absent for none; always plural and without digit grouping. */
export function restart_line(preferences: DesktopPreferences | null): string | null {
  const count = preferences?.restart_count;
  if (!count) return null;
  return `${count} restart attempts this session.`;
}
