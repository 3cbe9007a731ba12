// The History page: finished scans and the service's activity log, in the order received.
import { History } from "lucide-react";
import { use_app } from "../app_state";
import { EmptyState } from "../components/EmptyState";
import { ShownText } from "../components/PathText";
import { format_count, format_date } from "../rules/format";

export function HistoryPage() {
  const { status } = use_app();
  // Null while no status is held.
  const history = status?.history ?? null;
  const activity = status?.activity ?? null;
  return (
    <>
      <section className="panel">
        <div className="panel-heading">
          <h3>Scan reports</h3>
          <span className="subtle-tag">LAST 100 SCANS</span>
        </div>
        {history && history.length > 0 ? (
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
          <span className="subtle-tag">CURRENT SESSION</span>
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
      </section>
    </>
  );
}
