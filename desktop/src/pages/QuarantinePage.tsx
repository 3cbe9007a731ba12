import type { Action, QuarantineEntry, Threat } from "../types";

export interface QuarantinePageProps {
  /** The status's `quarantine`, or null while no status is held. */
  quarantine: QuarantineEntry[] | null;
  busy: boolean;
  run_action: (action: Action) => void;
  restore_to_chosen_path: (entry_id: string, threat_path: string) => void;
  show_report: (threat: Threat | null) => void;
  in_desktop_shell: boolean;
}

// Page body not drawn yet: one record per backup with "Report", "Restore" and "Delete backup", or
// the empty state "Nothing in quarantine".
export function QuarantinePage(_props: QuarantinePageProps) {
  return <section className="panel" />;
}
