// The Scans page: the three scan cards, the current or last scan, and what a scan covers.
import { ArrowRight, CircleHelp, Folder, HardDrive, Zap, type LucideIcon } from "lucide-react";
import { use_app } from "../app_state";
import { ScanProgressPanel } from "../components/ScanProgressPanel";
import { use_page_host } from "../host/page_host";
import { without_service } from "../rules/service_state";
import { DEMO_PATH_PLACEHOLDER } from "../host/preview";
import type { ScanKind } from "../types";

export const SCAN_OPTIONS: readonly {
  kind: ScanKind;
  icon: LucideIcon;
  title: string;
  text: string;
  tag: string;
}[] = [
  {
    kind: "quick",
    icon: Zap,
    title: "Quick scan",
    text: "Running executables, startup folders, downloads, and common browser extension locations.",
    tag: "THE EVERYDAY CHECK",
  },
  {
    kind: "full",
    icon: HardDrive,
    title: "Full scan",
    text: "All mounted local volumes accessible to your user. Large and excluded files are reported as skipped.",
    tag: "THE THOROUGH CHECK",
  },
  {
    kind: "custom",
    icon: Folder,
    title: "Custom scan",
    text: "Choose folders or drives. A focused check for exactly what you want to review.",
    tag: "THE PERSONAL CHECK",
  },
];

export function ScansPage() {
  const { status, service_state, scan_active, busy, run_action, start_scan_of_kind, demo_folder, set_demo_folder } = use_app();
  // The service takes a scan while it answers, also when it cannot give its status.
  const offline = without_service(service_state);
  const { in_desktop_shell } = use_page_host();
  return (
    <>
      <div className="scan-options">
        {SCAN_OPTIONS.map(({ kind, icon: Icon, title, text, tag }) => (
          <section key={kind} className="panel scan-option" data-kind={kind}>
            <span className="option-icon">
              <Icon size={27} />
            </span>
            <div className="eyebrow">{tag}</div>
            <h2>{title}</h2>
            <p>{text}</p>
            {kind === "custom" && !in_desktop_shell && (
              <label>
                Demo folder path
                <input
                  type="text"
                  value={demo_folder}
                  placeholder={DEMO_PATH_PLACEHOLDER}
                  onChange={(event) => set_demo_folder(event.target.value)}
                />
              </label>
            )}
            <button
              type="button"
              className={kind === "quick" ? "button primary" : "button secondary"}
              disabled={busy || scan_active || offline}
              onClick={() => void start_scan_of_kind(kind)}
            >
              {kind === "custom" ? "Choose folders" : "Start scan"}
              <ArrowRight size={16} />
            </button>
          </section>
        ))}
      </div>
      {status?.scan && (
        <ScanProgressPanel
          scan={status.scan}
          act={run_action}
          busy={busy}
          last_reported={service_state === "status_unavailable"}
        />
      )}
      <div className="banner">
        <CircleHelp size={19} />
        Quick scan checks executable files on disk. Process memory, archives, locked files, and kernel
        execution blocking are outside this release’s coverage.
      </div>
    </>
  );
}
