// The History page: finished scans and the service's activity log, in the order received.
import { History } from "lucide-react";
import { use_app } from "../app_state";
import { EmptyState } from "../components/EmptyState";
import { ShownText } from "../components/PathText";
import { LastReportedNote, UnavailableState } from "../components/StatusUnavailable";
import { format_count, format_date } from "../rules/format";
import {
  ACTIVITY_UNAVAILABLE,
  HISTORY_LAST_REPORTED,
  HISTORY_UNAVAILABLE,
  list_tag,
  list_view,
} from "../rules/unavailable_rules";

/**
 * While the service runs without giving its status, the scans and activity of an older status
 * stay, marked as last reported (their tags too); without them the page says that it cannot show
 * them now, under no tag.
 */
export function HistoryPage() {
  const { status, service_state, status_report } = use_app();
  // Null while no status is held.
  const history = status?.history ?? null;
  const activity = status?.activity ?? null;
  const view = list_view(service_state, history);
  const activity_view = list_view(service_state, activity);
  const scans_tag = list_tag(view, "LAST 100 SCANS");
  const activity_tag = list_tag(activity_view, "CURRENT SESSION");
  return (
    <>
      <section className="panel">
        <div className="panel-heading">
          <h3>Scan reports</h3>
          {scans_tag !== null && <span className="subtle-tag">{scans_tag}</span>}
        </div>
        {view === "last_reported" && <LastReportedNote text={HISTORY_LAST_REPORTED} report={status_report} />}
        {history && (view === "records" || view === "last_reported") ? (
          <div className="table-scroll">
            <table>
              <thead>
                <tr>
                  <th>Scan</th>
                  <th>Completed</th>
                  <th>Files checked</th>
                  <th>Skipped / errors</th>
                  <th>Findings</th>
                  <th>Result</th>
                </tr>
              </thead>
              <tbody>
                {history.map((scan, index) => (
                  <tr key={`${scan.id}:${index}`}>
                    <td className="capitalize">
                      <ShownText text={scan.kind} /> scan
                    </td>
                    <td>
                      <ShownText text={format_date(scan.finished_at)} />
                    </td>
                    <td>{format_count(scan.scanned)}</td>
                    <td>
                      {scan.skipped} / {scan.errors}
                    </td>
                    <td>{scan.threats}</td>
                    <td>
                      <span className="subtle-tag">
                        <ShownText text={scan.state} />
                      </span>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : view === "unavailable" ? (
          <UnavailableState word={HISTORY_UNAVAILABLE} icon_size={36} report={status_report} />
        ) : (
          <EmptyState
            icon={<History size={36} />}
            heading="A fresh start"
            text="Your scan history will appear here after your first scan."
          />
        )}
      </section>
      <section className="panel history-activity">
        <div className="panel-heading">
          <h3>Service activity</h3>
          {activity_tag !== null && <span className="subtle-tag">{activity_tag}</span>}
        </div>
        {activity?.map((entry, index) => (
          <div className="log-row" key={index}>
            <time dateTime={entry.at}>
              <ShownText text={format_date(entry.at)} />
            </time>
            <span className={entry.level === "error" ? "danger" : undefined}>
              <ShownText text={entry.message} />
            </span>
          </div>
        ))}
        {activity_view === "unavailable" && (
          <div className="panel-note">
            <p className="muted-copy">{ACTIVITY_UNAVAILABLE}</p>
          </div>
        )}
      </section>
    </>
  );
}
