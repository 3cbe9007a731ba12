// Pure rules of the settings form: the texts it edits and the configuration it sends back.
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

/** What the form edits as text, filled once from the received configuration. */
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

/**
 * The configuration to save: the edited one with its four text-edited keys replaced. Every key
 * stays where it was received (the service refuses keys it does not know, so nothing is added
 * or dropped), and `cloud_lookup_enabled` goes back as it came.
 */
export function config_to_save(edited: Config, texts: ConfigTexts): Config {
  return {
    ...edited,
    watch_paths: split_lines(texts.watch_paths_text),
    exclusions: split_lines(texts.exclusions_text),
    update_manifest_url: trimmed_or_null(texts.feed_url_text),
    update_public_key: trimmed_or_null(texts.public_key_text),
  };
}

/** The allowed hashes without every entry equal to `hash`. */
export function without_hash(hashes: readonly string[], hash: string): string[] {
  return hashes.filter((entry) => entry !== hash);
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
