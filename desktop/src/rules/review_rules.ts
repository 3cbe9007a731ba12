// Pure rules of threat review and the quarantine page.
import type { QuarantineEntry, Threat } from "../types";

export const ALLOW_QUESTION = "Allow this exact file hash? Future copies with the same hash will be skipped.";
export const DELETE_QUESTION = "Permanently delete this encrypted quarantine backup? This cannot be undone.";

/** The line under a threat judged from its running program after its file had been deleted. */
export const FILE_DELETED_NOTE =
  "The file was deleted after its program started: it was judged from the running program, which may still be running.";
/** What the report adds to that line: what Quarantine and Allow hash can do for such a threat. */
export const FILE_DELETED_CHOICES =
  "There is no file left to quarantine, and Quenvor does not stop programs: end it yourself if you do not trust it. Allow hash only skips this exact content from now on.";

export interface QuarantineTag {
  text: string;
  className: string;
}

/** The tag of a quarantine record: the text from both fields, the colour from `source_removed` alone. */
export function quarantine_tag(entry: QuarantineEntry): QuarantineTag {
  const className = entry.source_removed ? "subtle-tag" : "subtle-tag danger";
  if (entry.restored_at) return { text: "RESTORED BACKUP", className };
  return { text: entry.source_removed ? "ISOLATED" : "INCOMPLETE \u2014 REVIEW", className };
}

/** A staging path that is set and not empty: the record's move did not finish. */
export function staged_path(entry: QuarantineEntry): string | null {
  return entry.staging_path ? entry.staging_path : null;
}

/** The threat was judged from its running program because its file had been deleted. */
export function judged_after_deletion(threat: Threat): boolean {
  return threat.file_deleted === true;
}

/** The methods of every finding in order, joined by " + ": "sha256 + yara". */
export function finding_methods(threat: Threat): string {
  return threat.findings.map((finding) => finding.method).join(" + ");
}

/** The name of the first finding, or `fallback` when there is none. */
export function first_finding_name(threat: Threat, fallback = ""): string {
  return threat.findings[0]?.name ?? fallback;
}
