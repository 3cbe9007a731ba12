// The dashboard's figures: the three cards and the summary of what the service samples.
import { Activity, ArrowDownToLine, Clock3, Cpu, LockKeyhole, ShieldCheck } from "lucide-react";
import type { ReactNode } from "react";
import { ShownText } from "../../components/PathText";
import { last_scan_note, pending_count_text } from "../../rules/dashboard_rules";
import { LAST_REPORTED_TAG, PENDING_UNKNOWN } from "../../rules/unavailable_rules";
import { format_count, format_date, format_megabytes } from "../../rules/format";
import type { ServiceStatus } from "../../types";

/** What the cards show for a figure that is not known. */
const UNKNOWN = "\u2014";

interface StatCardProps {
  icon: ReactNode;
  label: string;
  value: ReactNode;
  note: string;
  compact?: boolean;
  warning?: boolean;
  /** A tag after the note ("LAST REPORTED"), none by default. */
  tag?: string | null;
}

function StatCard({ icon, label, value, note, compact = false, warning = false, tag = null }: StatCardProps) {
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
        {tag !== null && (
          <>
            {" "}
            <span className="subtle-tag">{tag}</span>
          </>
        )}
      </p>
    </section>
  );
}

export interface StatCardsProps {
  status: ServiceStatus | null;
  /** The number of pending threats in `status`. */
  pending: number;
  /** The service runs but gives no status: what awaits review now is unknown. */
  status_unavailable: boolean;
  /** The figures of `status` are what the service last reported (it cannot report them now). */
  last_reported: boolean;
}

/**
 * The three cards; without a status they show their fallbacks. While the service gives no status
 * the pending count is unknown, the figures of an older status are marked as last reported, and
 * they are unknown when none was ever received.
 */
export function StatCards({ status, pending, status_unavailable, last_reported }: StatCardsProps) {
  const newest_scan = status?.history[0];
  const unknown = status_unavailable && status === null;
  const tag = last_reported ? LAST_REPORTED_TAG : null;
  return (
    <div className="stats-grid">
      <StatCard
        icon={<ShieldCheck />}
        label="Files checked"
        value={unknown ? UNKNOWN : format_count(status?.scanned_total ?? 0)}
        note="Across your local scans"
        tag={tag}
      />
      <StatCard
        icon={<Clock3 />}
        label="Last scan"
        value={
          newest_scan ? <ShownText text={format_date(newest_scan.finished_at)} /> : unknown ? UNKNOWN : "Not yet scanned"
        }
        note={unknown ? "Status unavailable" : last_scan_note(newest_scan)}
        compact
        tag={tag}
      />
      {status_unavailable ? (
        <StatCard icon={<LockKeyhole />} label="Awaiting review" value={UNKNOWN} note={PENDING_UNKNOWN} />
      ) : (
        <StatCard
          icon={<LockKeyhole />}
          label="Awaiting review"
          value={pending_count_text(pending)}
          note={pending > 0 ? "Review potential threats below" : "No pending detections"}
          warning={pending > 0}
        />
      )}
    </div>
  );
}

/**
 * Processes, connections and network bytes as the service last sampled them; dashes when
 * `unknown` (the service runs but gives no status: a sample of the past would pass for one of now).
 */
export function MonitoringSummary({ status, unknown }: { status: ServiceStatus | null; unknown: boolean }) {
  const dash = "\u2014";
  return (
    <section className="panel monitoring-summary" aria-label="Local monitoring summary">
      <div>
        <Cpu size={16} />
        <span>
          <strong>{unknown ? dash : (status?.process_count ?? 0)}</strong> processes observed
        </span>
      </div>
      <div>
        <Activity size={16} />
        <span>
          <strong>{unknown ? dash : (status?.established_connections ?? dash)}</strong> TCP connections sampled
        </span>
      </div>
      <div>
        <ArrowDownToLine size={16} />
        <span>
          {unknown
            ? `${dash} received · ${dash} sent`
            : `${format_megabytes(status?.network_received ?? 0)} received · ${format_megabytes(status?.network_transmitted ?? 0)} sent`}
        </span>
      </div>
    </section>
  );
}
