// The detection report of one threat, as a modal dialog: file, hash, time, status, what a deleted
// file means for it, findings.
import { X } from "lucide-react";
import type { Ref } from "react";
import { format_date } from "../rules/format";
import { FILE_DELETED_CHOICES, FILE_DELETED_NOTE, judged_after_deletion } from "../rules/review_rules";
import type { Threat } from "../types";
import { PathText, ShownText } from "./PathText";

export interface DetectionReportDialogProps {
  /** The shell opens the dialog as a modal through this handle whenever a new threat is set. */
  ref: Ref<HTMLDialogElement>;
  /** The threat as it was when the report was opened; later statuses do not change it. */
  threat: Threat | null;
  /** Called when the dialog closes, however it closes (button, Escape). */
  on_close: () => void;
}

export function DetectionReportDialog({ ref, threat, on_close }: DetectionReportDialogProps) {
  return (
    <dialog ref={ref} className="threat-dialog" onClose={on_close}>
      {threat && (
        <>
          <div className="panel-heading">
            <h2>Detection report</h2>
            <button
              type="button"
              className="icon-button"
              aria-label="Close report"
              onClick={(event) => event.currentTarget.closest("dialog")?.close()}
            >
              <X />
            </button>
          </div>
          <dl>
            <dt>File</dt>
            <dd>
              <PathText path={threat.path} />
            </dd>
            <dt>SHA-256</dt>
            <dd className="hash">
              <ShownText text={threat.sha256} />
            </dd>
            <dt>Detected</dt>
            <dd>
              <ShownText text={format_date(threat.detected_at)} />
            </dd>
            <dt>Status</dt>
            <dd>
              <ShownText text={threat.status} />
            </dd>
          </dl>
          {judged_after_deletion(threat) && (
            <p className="deleted-note">
              {FILE_DELETED_NOTE} {FILE_DELETED_CHOICES}
            </p>
          )}
          {threat.findings.map((finding, index) => (
            <div className="finding" key={index}>
              <span className="subtle-tag danger">
                <ShownText text={`${finding.severity} · ${finding.method}`} />
              </span>
              <h3>
                <ShownText text={finding.name} />
              </h3>
              <p>
                <ShownText text={finding.explanation} />
              </p>
            </div>
          ))}
          <p className="muted-copy">A detection is a signal to review. Heuristics can match legitimate software.</p>
        </>
      )}
    </dialog>
  );
}
