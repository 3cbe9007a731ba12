import type { Action, Threat } from "../types";

export interface PendingThreatListProps {
  threats: Threat[];
  detail: (threat: Threat) => void;
  act: (action: Action) => void;
  busy: boolean;
}

// Panel not drawn yet: "Potential threats to review" with "Details", "Allow hash" and "Quarantine"
// for each threat. The dashboard places it while a threat awaits review.
export function PendingThreatList(_props: PendingThreatListProps) {
  return null;
}
