// The dashboard's recent activity: the service's four newest log entries.
import { ArrowRight, Check } from "lucide-react";
import { ShownText } from "../../components/PathText";
import { format_date } from "../../rules/format";
import { ACTIVITY_UNAVAILABLE } from "../../rules/unavailable_rules";
import type { Activity } from "../../types";

export interface RecentActivityProps {
  /** The status's `activity`, or null while no status is held. */
  activity: Activity[] | null;
  /** The service runs but gives no status: its activity comes with its next status. */
  status_unavailable: boolean;
  view_all: () => void;
}

export function RecentActivity({ activity, status_unavailable, view_all }: RecentActivityProps) {
  return (
    <section className="panel activity-panel">
      <div className="panel-heading">
        <h3>Recent activity</h3>
        <button type="button" className="text-button small" onClick={view_all}>
          View all <ArrowRight size={14} />
        </button>
      </div>
      <div className="activity-feed">
        {activity && activity.length > 0 ? (
          activity.slice(0, 4).map((entry, index) => (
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
          <p className="muted-copy">
            {status_unavailable
              ? ACTIVITY_UNAVAILABLE
              : "Activity appears here when the local service is running."}
          </p>
        )}
      </div>
    </section>
  );
}
