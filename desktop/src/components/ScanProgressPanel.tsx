// The current or last scan: its progress, where it is, the time left, and pause, resume, cancel.
import { Pause, Play, Search, X } from "lucide-react";
import { format_count } from "../rules/format";
import {
  processed_files,
  progress_maximum,
  remaining_text,
  scan_summary,
  scan_under_way,
} from "../rules/scan_rules";
import { LAST_REPORTED_TAG } from "../rules/unavailable_rules";
import type { Action, ScanProgress } from "../types";
import { PathText, ShownText } from "./PathText";

export interface ScanProgressPanelProps {
  scan: ScanProgress;
  act: (action: Action) => void;
  busy: boolean;
  /**
   * The scan as the service last reported it, which cannot report it now: marked so, and without
   * a time left, which would speak of the present.
   */
  last_reported?: boolean;
}

/** The current or last scan. Renders from its inputs alone; buttons change with a later status. */
export function ScanProgressPanel({ scan, act, busy, last_reported = false }: ScanProgressPanelProps) {
  const under_way = scan_under_way(scan.state);
  return (
    <section className="panel scan-progress" aria-live="polite">
      <div className="panel-heading">
        <h3>
          <Search size={18} />
          <span className="capitalize">
            <ShownText text={scan.kind} /> scan
          </span>
          <span className="subtle-tag">
            <ShownText text={scan.state} />
          </span>
          {last_reported && <span className="subtle-tag">{LAST_REPORTED_TAG}</span>}
        </h3>
        <span>{format_count(scan.scanned)} files checked</span>
      </div>
      <progress aria-label="Scan progress" value={processed_files(scan)} max={progress_maximum(scan)} />
      <div className="progress-info">
        <p className="file-path">
          {scan.current_path !== null ? <PathText path={scan.current_path} /> : scan_summary(scan)}
        </p>
        {!last_reported && <span>{remaining_text(scan)}</span>}
      </div>
      {under_way && (
        <div className="record-actions">
          {scan.state === "paused" ? (
            <button type="button" className="button secondary" disabled={busy} onClick={() => act({ action: "resume_scan" })}>
              <Play size={15} /> Resume
            </button>
          ) : (
            <button type="button" className="button secondary" disabled={busy} onClick={() => act({ action: "pause_scan" })}>
              <Pause size={15} /> Pause
            </button>
          )}
          <button type="button" className="button secondary" disabled={busy} onClick={() => act({ action: "cancel_scan" })}>
            <X size={15} /> Cancel scan
          </button>
        </div>
      )}
    </section>
  );
}
