// The Quarantine page: one record per encrypted backup, with its report, restore and delete.
import { CircleHelp, ShieldCheck } from "lucide-react";
import { use_app } from "../app_state";
import { EmptyState } from "../components/EmptyState";
import { PathText, ShownText } from "../components/PathText";
import { use_question } from "../components/QuestionDialog";
import { LastReportedNote, UnavailableState } from "../components/StatusUnavailable";
import { use_page_host } from "../host/page_host";
import { format_date, format_megabytes } from "../rules/format";
import { DELETE_QUESTION, first_finding_name, quarantine_tag, staged_path } from "../rules/review_rules";
import { list_view, QUARANTINE_LAST_REPORTED, QUARANTINE_UNAVAILABLE } from "../rules/unavailable_rules";

/**
 * One record per encrypted backup, newest first as received, or the empty state. While the
 * service runs without giving its status, the backups of an older status stay (usable, as
 * offline), marked as last reported; without them the page says that it cannot list them now.
 */
export function QuarantinePage() {
  const { status, service_state, status_report, busy, run_action, restore_to_chosen_path, show_report } = use_app();
  const { in_desktop_shell } = use_page_host();
  const quarantine = status?.quarantine ?? [];
  const view = list_view(service_state, status ? quarantine : null);
  const question = use_question(true);

  const delete_backup = async (id: string) => {
    if (await question.ask(DELETE_QUESTION)) void run_action({ action: "delete_quarantine", id });
  };

  return (
    <section className="panel">
      {view === "last_reported" && (
        <>
          <div className="panel-heading">
            <h3>{QUARANTINE_LAST_REPORTED.heading}</h3>
            <CircleHelp size={18} />
          </div>
          <LastReportedNote text={QUARANTINE_LAST_REPORTED.text} report={status_report} />
        </>
      )}
      {view === "records" || view === "last_reported" ? (
        <div className="records">
          {quarantine.map((entry) => {
            const tag = quarantine_tag(entry);
            const staged = staged_path(entry);
            return (
              <article className="record" key={entry.id}>
                <div>
                  <span className={tag.className}>{tag.text}</span>
                  <h3>
                    <ShownText text={first_finding_name(entry.threat, "Detected file")} />
                  </h3>
                  <p className="file-path">
                    <PathText path={entry.threat.path} />
                  </p>
                  <small>
                    <ShownText text={format_date(entry.quarantined_at)} /> · {format_megabytes(entry.threat.size)}
                  </small>
                  {staged !== null && (
                    <p className="file-path">
                      Staged file: <PathText path={staged} />
                    </p>
                  )}
                </div>
                <div className="record-actions">
                  <button type="button" className="button secondary" onClick={() => show_report(entry.threat)}>
                    Report
                  </button>
                  <button
                    type="button"
                    className="button secondary"
                    disabled={busy || !in_desktop_shell || staged !== null}
                    onClick={() => void restore_to_chosen_path(entry.id, entry.threat.path)}
                  >
                    Restore
                  </button>
                  <button
                    type="button"
                    className="button danger-button"
                    disabled={busy || staged !== null}
                    onClick={() => void delete_backup(entry.id)}
                  >
                    Delete backup
                  </button>
                </div>
              </article>
            );
          })}
        </div>
      ) : view === "unavailable" ? (
        <UnavailableState word={QUARANTINE_UNAVAILABLE} icon_size={42} report={status_report} />
      ) : (
        <EmptyState
          icon={<ShieldCheck size={42} />}
          heading="Nothing in quarantine"
          text="When you quarantine a detected file, an encrypted backup and its report appear here."
        />
      )}
      {question.dialog}
    </section>
  );
}
