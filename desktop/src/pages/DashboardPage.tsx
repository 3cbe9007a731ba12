// The Dashboard: protection at a glance, section by section, from the last status.
import { ShieldCheck } from "lucide-react";
import { use_app } from "../app_state";
import { PendingThreatList } from "../components/PendingThreatList";
import { ScanProgressPanel } from "../components/ScanProgressPanel";
import { without_service } from "../rules/service_state";
import { figures_last_reported, pending_tag } from "../rules/unavailable_rules";
import { DashboardHero } from "./dashboard/DashboardHero";
import { MonitoringSummary, StatCards } from "./dashboard/DashboardFigures";
import { DroppedEventsBanner, MonitoringHealth } from "./dashboard/MonitoringHealth";
import { ProtectionLayers } from "./dashboard/ProtectionLayers";
import { RecentActivity } from "./dashboard/RecentActivity";

/**
 * Everything here comes from the last status, with fallbacks while none is held. While the service
 * runs without giving its status, what it would tell now (monitoring, what awaits review, the
 * monitor's health, what it samples of the system) shows as unknown; the records of the past keep
 * the last values received, marked as last reported, and the threats last reported stay
 * reviewable without a count.
 */
export function DashboardPage() {
  const app = use_app();
  const { status, service_state, hero, scan_active, pending_threats, monitoring_on, busy } = app;
  const status_unavailable = service_state === "status_unavailable";
  const last_reported = figures_last_reported(service_state, status !== null);
  return (
    <>
      <DashboardHero
        hero={hero}
        quick_scan_disabled={busy || scan_active || without_service(service_state)}
        quick_scan={() => void app.start_scan_of_kind("quick")}
        explore={() => app.open_page("Scans")}
      />
      <StatCards
        status={status}
        pending={pending_threats.length}
        status_unavailable={status_unavailable}
        last_reported={last_reported}
      />
      {scan_active && status?.scan && (
        <ScanProgressPanel scan={status.scan} act={app.run_action} busy={busy} last_reported={status_unavailable} />
      )}
      {pending_threats.length > 0 && (
        <PendingThreatList
          threats={pending_threats}
          detail={app.show_report}
          act={app.run_action}
          busy={busy}
          tag={pending_tag(service_state, pending_threats.length)}
        />
      )}
      <div className="dashboard-lower">
        <ProtectionLayers
          status={status}
          service_state={service_state}
          monitoring_on={monitoring_on}
          last_reported={last_reported}
        />
        <RecentActivity
          activity={status?.activity ?? null}
          status_unavailable={status_unavailable}
          view_all={() => app.open_page("History")}
        />
      </div>
      <MonitoringSummary status={status} unknown={status_unavailable} />
      {status?.monitoring && !status_unavailable && <MonitoringHealth monitoring={status.monitoring} />}
      {status && status.dropped_events && !status_unavailable ? (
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
