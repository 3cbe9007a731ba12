import type { HeroState } from "../hero";
import type { PageName } from "../nav";
import type { Action, ScanKind, ServiceStatus, Threat } from "../types";

export interface DashboardPageProps {
  status: ServiceStatus | null;
  offline: boolean;
  hero: HeroState;
  scan_active: boolean;
  pending_threats: Threat[];
  monitoring_on: boolean;
  busy: boolean;
  run_action: (action: Action) => void;
  start_scan_of_kind: (kind: ScanKind) => void;
  show_report: (threat: Threat | null) => void;
  /** The page links: "Explore scan options" and "View all". */
  go_to: (page: Extract<PageName, "Scans" | "History">) => void;
}

// Page body not drawn yet: hero, statistic cards, scan panel, pending threats, protection layers,
// recent activity, monitoring summary and health, dropped-events banner, philosophy strip. The
// shell already hands it every input above.
export function DashboardPage(_props: DashboardPageProps) {
  return (
    <section className="panel">
      <div className="panel-heading">
        <h3>Protection layers</h3>
      </div>
    </section>
  );
}
