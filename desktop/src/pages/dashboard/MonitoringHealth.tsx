// The file monitor's health on the dashboard, and the banner of lost events.
import { CircleHelp } from "lucide-react";
import { ShownText } from "../../components/PathText";
import { age_seconds_text, dropped_events_closing } from "../../rules/dashboard_rules";
import { format_count, format_date } from "../../rules/format";
import type { HeroState } from "../../rules/hero";
import type { MonitoringStatus } from "../../types";

export function MonitoringHealth({ monitoring }: { monitoring: MonitoringStatus }) {
  return (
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
  );
}

export interface DroppedEventsBannerProps {
  dropped_events: number;
  hero: HeroState;
  protection_enabled: boolean;
}

/** The count of event-loss and error signals this session, with what recovery does about them. */
export function DroppedEventsBanner({ dropped_events, hero, protection_enabled }: DroppedEventsBannerProps) {
  return (
    <div className="banner warning" role="status">
      <CircleHelp size={18} />
      <span>
        {dropped_events} event-loss or error signals this session.{" "}
        {dropped_events_closing(hero, protection_enabled)}
      </span>
    </div>
  );
}
