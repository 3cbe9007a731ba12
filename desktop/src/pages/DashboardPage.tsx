// The Dashboard: protection at a glance, section by section, from the last status.
import { ShieldCheck } from "lucide-react";
import { use_app } from "../app_state";
import { PendingThreatList } from "../components/PendingThreatList";
import { ScanProgressPanel } from "../components/ScanProgressPanel";
import { DashboardHero } from "./dashboard/DashboardHero";
import { MonitoringSummary, StatCards } from "./dashboard/DashboardFigures";
import { DroppedEventsBanner, MonitoringHealth } from "./dashboard/MonitoringHealth";
import { ProtectionLayers } from "./dashboard/ProtectionLayers";
import { RecentActivity } from "./dashboard/RecentActivity";

/** Everything here comes from the last status, with fallbacks while none is held. */
export function DashboardPage() {
  const app = use_app();
  const { status, offline, hero, scan_active, pending_threats, monitoring_on, busy } = app;
  return (
    <>
      <DashboardHero
        hero={hero}
        quick_scan_disabled={busy || scan_active || offline}
        quick_scan={() => void app.start_scan_of_kind("quick")}
        explore={() => app.open_page("Scans")}
      />
      <StatCards status={status} pending={pending_threats.length} />
      {scan_active && status?.scan && <ScanProgressPanel scan={status.scan} act={app.run_action} busy={busy} />}
      {pending_threats.length > 0 && (
        <PendingThreatList threats={pending_threats} detail={app.show_report} act={app.run_action} busy={busy} />
      )}
      <div className="dashboard-lower">
        <ProtectionLayers status={status} offline={offline} monitoring_on={monitoring_on} />
        <RecentActivity activity={status?.activity ?? null} view_all={() => app.open_page("History")} />
      </div>
      <MonitoringSummary status={status} />
      {status?.monitoring && <MonitoringHealth monitoring={status.monitoring} />}
      {status && status.dropped_events ? (
        <DroppedEventsBanner dropped_events={status.dropped_events} hero={hero} protection_enabled={status.protection_enabled} />
      ) : null}
      <div className="philosophy-strip">
        <span className="little-shield">
          <ShieldCheck size={21} />
        </span>
        <p>
          <strong>Powerful protection. Nothing to sell.</strong>
          <span>Open source. No subscriptions. No tracking. Just your peace of mind.</span>
        </p>
        <span className="subtle-tag">BUILT WITH C++</span>
      </div>
    </>
  );
}
