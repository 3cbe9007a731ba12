import {
  Activity,
  ArrowDownToLine,
  ArrowRight,
  Check,
  CheckCheck,
  ChevronRight,
  CircleHelp,
  Clock3,
  Cpu,
  FileSearch,
  LockKeyhole,
  Pause,
  Shield,
  ShieldCheck,
  Zap,
} from "lucide-react";
import { useRef, type ReactNode } from "react";
import { ShownText } from "../components/PathText";
import { PendingThreatList } from "../components/PendingThreatList";
import { ScanProgressPanel } from "../components/ScanProgressPanel";
import {
  age_seconds_text,
  dropped_events_closing,
  last_scan_note,
  pending_count_text,
  signature_layer_text,
} from "../rules/dashboard_rules";
import { format_count, format_date, format_megabytes } from "../rules/format";
import type { HeroState } from "../rules/hero";
import type { PageName } from "../nav";
import { use_stepped_motion } from "../stepped_motion";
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

interface StatCardProps {
  icon: ReactNode;
  label: string;
  value: ReactNode;
  note: string;
  compact?: boolean;
  warning?: boolean;
}

function StatCard({ icon, label, value, note, compact = false, warning = false }: StatCardProps) {
  return (
    <section className={warning ? "panel stat warning-stat" : "panel stat"}>
      <div className="stat-label">
        {label}
        <span>{icon}</span>
      </div>
      <strong className={compact ? "compact-value" : undefined}>{value}</strong>
      <p>
        <span className="tiny-dot" />
        {note}
      </p>
    </section>
  );
}

interface ProtectionLayerRowProps {
  icon: ReactNode;
  title: string;
  description: string;
  enabled: boolean;
}

/** A protection layer; its state shows only as an icon and a class, never as text. */
function ProtectionLayerRow({ icon, title, description, enabled }: ProtectionLayerRowProps) {
  return (
    <div className="layer">
      <span className="layer-icon">{icon}</span>
      <div>
        <h4>{title}</h4>
        <p>{description}</p>
      </div>
      <span className={enabled ? "layer-status enabled" : "layer-status"}>
        {enabled ? <CheckCheck size={16} /> : <Pause size={14} />}
      </span>
    </div>
  );
}

function Hero({ hero, quick_scan_disabled, quick_scan, explore }: {
  hero: HeroState;
  quick_scan_disabled: boolean;
  quick_scan: () => void;
  explore: () => void;
}) {
  const turning_ring = useRef<HTMLDivElement>(null);
  use_stepped_motion(turning_ring);
  return (
    <section className={`protection-hero ${hero.className}`}>
      <div className="hero-copy">
        <div className="status-label">
          <span className="tiny-dot" />
          {hero.label}
        </div>
        <h2>{hero.title}</h2>
        <p>{hero.message}</p>
        <div className="hero-actions">
          <button type="button" className="button primary" disabled={quick_scan_disabled} onClick={quick_scan}>
            <Zap size={17} />
            Run quick scan <ArrowRight size={16} />
          </button>
          <button type="button" className="text-button" onClick={explore}>
            Explore scan options <ChevronRight size={15} />
          </button>
        </div>
      </div>
      <div className="shield-scene" aria-hidden="true">
        <div className="orbit orbit-one" />
        <div className="orbit orbit-two" ref={turning_ring} />
        <div className="shield-grid" />
        <div className="big-shield">
          <Shield size={155} strokeWidth={0.8} />
          {hero.className === "active" ? (
            <Check size={59} strokeWidth={2.5} />
          ) : (
            <CircleHelp size={59} strokeWidth={1.5} />
          )}
        </div>
        <span className="shield-spark s1" />
        <span className="shield-spark s2" />
        <span className="shield-spark s3" />
        <div className="secure-chip">
          <LockKeyhole size={13} /> LOCAL. PRIVATE. YOURS.
        </div>
      </div>
    </section>
  );
}

/** Protection at a glance: everything here comes from the shell's last status, with fallbacks. */
export function DashboardPage(props: DashboardPageProps) {
  const { status, offline, hero, scan_active, pending_threats, monitoring_on, busy } = props;
  const newest_scan = status?.history[0];
  const pending = pending_threats.length;
  const monitoring = status?.monitoring;
  return (
    <>
      <Hero
        hero={hero}
        quick_scan_disabled={busy || scan_active || offline}
        quick_scan={() => props.start_scan_of_kind("quick")}
        explore={() => props.go_to("Scans")}
      />
      <div className="stats-grid">
        <StatCard
          icon={<ShieldCheck />}
          label="Files checked"
          value={format_count(status?.scanned_total ?? 0)}
          note="Across your local scans"
        />
        <StatCard
          icon={<Clock3 />}
          label="Last scan"
          value={newest_scan ? <ShownText text={format_date(newest_scan.finished_at)} /> : "Not yet scanned"}
          note={last_scan_note(newest_scan)}
          compact
        />
        <StatCard
          icon={<LockKeyhole />}
          label="Awaiting review"
          value={pending_count_text(pending)}
          note={pending > 0 ? "Review potential threats below" : "No pending detections"}
          warning={pending > 0}
        />
      </div>
      {scan_active && status?.scan && <ScanProgressPanel scan={status.scan} act={props.run_action} busy={busy} />}
      {pending > 0 && (
        <PendingThreatList threats={pending_threats} detail={props.show_report} act={props.run_action} busy={busy} />
      )}
      <div className="dashboard-lower">
        <section className="panel">
          <div className="panel-heading">
            <h3>Protection layers</h3>
            <span className="subtle-tag">LOCAL ENGINE</span>
          </div>
          <ProtectionLayerRow
            icon={<Activity />}
            title="Real-time file monitoring"
            description={`${status?.watched_roots.length ?? 0} folders · native filesystem events`}
            enabled={monitoring_on}
          />
          <ProtectionLayerRow
            icon={<FileSearch />}
            title="Signature detection"
            description={signature_layer_text(status)}
            enabled={!offline}
          />
          <ProtectionLayerRow
            icon={<Cpu />}
            title="Heuristic analysis"
            description="Suspicious script patterns flagged for review"
            enabled={!offline && status?.config.heuristics_enabled === true}
          />
          <div className="panel-foot">
            <CircleHelp size={14} />
            File monitoring observes changes; it does not block execution.
          </div>
        </section>
        <section className="panel activity-panel">
          <div className="panel-heading">
            <h3>Recent activity</h3>
            <button type="button" className="text-button small" onClick={() => props.go_to("History")}>
              View all <ArrowRight size={14} />
            </button>
          </div>
          <div className="activity-feed">
            {status && status.activity.length > 0 ? (
              status.activity.slice(0, 4).map((entry, index) => (
                <div className="activity-item" key={index}>
                  <span className={`activity-bullet ${entry.level}`}>
                    <Check size={11} />
                  </span>
                  <div>
                    <p>
                      <ShownText text={entry.message} />
                    </p>
                    <time dateTime={entry.at}>
                      <ShownText text={format_date(entry.at)} />
                    </time>
                  </div>
                </div>
              ))
            ) : (
              <p className="muted-copy">Activity appears here when the local service is running.</p>
            )}
          </div>
        </section>
      </div>
      <section className="panel monitoring-summary" aria-label="Local monitoring summary">
        <div>
          <Cpu size={16} />
          <span>
            <strong>{status?.process_count ?? 0}</strong> processes observed
          </span>
        </div>
        <div>
          <Activity size={16} />
          <span>
            <strong>{status?.established_connections ?? "\u2014"}</strong> TCP connections sampled
          </span>
        </div>
        <div>
          <ArrowDownToLine size={16} />
          <span>
            {format_megabytes(status?.network_received ?? 0)} received · {format_megabytes(status?.network_transmitted ?? 0)} sent
          </span>
        </div>
      </section>
      {monitoring && (
        <section className="panel monitoring-health" aria-label="File monitoring health">
          <div className="panel-heading">
            <h3>Monitoring health</h3>
            <span className="subtle-tag">
              <ShownText text={monitoring.health.toUpperCase()} />
            </span>
          </div>
          <div className="health-metrics">
            <span>
              <strong>{format_count(monitoring.queue_depth)}</strong> queued files
            </span>
            <span>
              <strong>
                {monitoring.workers_active}/{monitoring.worker_limit}
              </strong>{" "}
              scan workers
            </span>
            <span>
              <strong>{age_seconds_text(monitoring.oldest_event_age_ms)}</strong> oldest queued change
            </span>
            <span>
              <strong>{format_count(monitoring.retry_count)}</strong> read retries
            </span>
          </div>
          <p className="muted-copy">
            {monitoring.recovery_in_progress
              ? "Checking watched folders for missed changes."
              : `Last watched-folder recovery: ${format_date(monitoring.last_recovery_at)}`}
          </p>
          {monitoring.last_error ? (
            <p className="health-error" role="status">
              <ShownText text={monitoring.last_error} />
            </p>
          ) : null}
        </section>
      )}
      {status && status.dropped_events ? (
        <div className="banner warning" role="status">
          <CircleHelp size={18} />
          <span>
            {status.dropped_events} event-loss or error signals this session.{" "}
            {dropped_events_closing(hero, status.protection_enabled)}
          </span>
        </div>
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
