// Pure rules of a scan record, shared by the shell, the scan panel and the preview.
import type { ScanProgress, ServiceStatus } from "../types";

const UNDER_WAY = new Set(["running", "paused", "enumerating"]);

/** A scan is under way in these three states; every other state counts as finished. */
export function scan_under_way(state: string): boolean {
  return UNDER_WAY.has(state);
}

/** `scan_active`: a status is held and its scan is under way. */
export function is_scan_active(status: ServiceStatus | null): boolean {
  return status?.scan != null && scan_under_way(status.scan.state);
}

/** Files dealt with so far: checked plus skipped. */
export function processed_files(scan: ScanProgress): number {
  return scan.scanned + scan.skipped;
}

/**
 * The progress bar's maximum: the larger of 1 and the total, where an unknown total counts as
 * one more than processed (so the bar is nearly full but never complete while enumerating).
 */
export function progress_maximum(scan: ScanProgress): number {
  return Math.max(1, scan.total_files ?? processed_files(scan) + 1);
}

/** The text under the bar's right end. */
export function remaining_text(scan: ScanProgress): string {
  if (!scan_under_way(scan.state)) return "Scan finished";
  if (scan.estimated_remaining_seconds === null) return "Estimating time\u2026";
  return `About ${scan.estimated_remaining_seconds}s remaining`;
}

/** The summary shown in place of the current path; counts without grouping, always plural. */
export function scan_summary(scan: ScanProgress): string {
  return `${scan.threats} findings \u00b7 ${scan.skipped} skipped \u00b7 ${scan.errors} read errors`;
}
