// Pure rules of the dashboard: the figures its cards, layers, health panel and dropped-events
// banner print.
import { format_count } from "./format";
import type { HeroState } from "./hero";
import type { ScanProgress, ServiceStatus } from "../types";

/** The pending count in decimal, padded with zeros to at least two digits: 00, 07, 12, 123. */
export function pending_count_text(count: number): string {
  return String(count).padStart(2, "0");
}

/** Milliseconds as seconds with one decimal and a point: 1234 -> "1.2s". */
export function age_seconds_text(milliseconds: number): string {
  return `${(milliseconds / 1000).toFixed(1)}s`;
}

/** The note of the "Last scan" card: "18,429 files · 0 read errors", or the first-scan hint. */
export function last_scan_note(newest: ScanProgress | undefined): string {
  if (!newest) return "Run your first quick scan";
  return `${format_count(newest.scanned)} files \u00b7 ${newest.errors} read errors`;
}

/** The description of the signature layer; only a missing status falls back to version 1. */
export function signature_layer_text(status: ServiceStatus | null): string {
  const version = status ? status.signature_version : 1;
  return `SHA-256 database v${version}${status?.yara_enabled ? " + YARA rules" : ""}`;
}

/** The closing sentence of the dropped-events banner, first match wins. */
export function dropped_events_closing(hero: HeroState, protection_enabled: boolean): string {
  if (hero.className === "active") return "The last watched-folder recovery pass finished.";
  if (protection_enabled) return "Automatic recovery checks watched folders and retries incomplete scans.";
  return "Watched-folder recovery resumes when monitoring is enabled.";
}
