// Pure rules of the settings form: the texts it edits and the configuration it sends back.
import type { Config, DesktopPreferences } from "./types";

const MEBIBYTE = 1_048_576;

/** "Maximum file size": n MiB for n = 16, 32, 64, 128, 256. */
export const FILE_SIZE_CHOICES: readonly { value: number; text: string }[] = [16, 32, 64, 128, 256].map((n) => ({
  value: n * MEBIBYTE,
  text: `${n} MiB`,
}));

/** Schedules in hours; 0 stands for none and is stored as null. */
export const SCAN_SCHEDULE_CHOICES: readonly { value: number; text: string }[] = [
  { value: 0, text: "Manual scans only" },
  { value: 24, text: "Every 24 hours while service runs" },
  { value: 168, text: "Every 7 days while service runs" },
];

export const UPDATE_SCHEDULE_CHOICES: readonly { value: number; text: string }[] = [
  { value: 0, text: "Manual updates only" },
  { value: 24, text: "Every 24 hours while service runs" },
  { value: 168, text: "Every 7 days while service runs" },
];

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
