import { ArrowRight, CircleHelp, Folder, HardDrive, Zap, type LucideIcon } from "lucide-react";
import { ScanProgressPanel } from "../components/ScanProgressPanel";
import { DEMO_PATH_PLACEHOLDER } from "../host/preview";
import type { Action, ScanKind, ServiceStatus } from "../types";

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

export interface ScansPageProps {
  status: ServiceStatus | null;
  offline: boolean;
  scan_active: boolean;
  busy: boolean;
  run_action: (action: Action) => void;
  start_scan_of_kind: (kind: ScanKind) => void;
  demo_folder: string;
  set_demo_folder: (folder: string) => void;
  in_desktop_shell: boolean;
}

export function ScansPage(props: ScansPageProps) {
  const { status, offline, scan_active, busy, run_action, start_scan_of_kind } = props;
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
            {kind === "custom" && !props.in_desktop_shell && (
              <label>
                Demo folder path
                <input
                  type="text"
                  value={props.demo_folder}
                  placeholder={DEMO_PATH_PLACEHOLDER}
                  onChange={(event) => props.set_demo_folder(event.target.value)}
                />
              </label>
            )}
            <button
              type="button"
              className={kind === "quick" ? "button primary" : "button secondary"}
              disabled={busy || scan_active || offline}
              onClick={() => start_scan_of_kind(kind)}
            >
              {kind === "custom" ? "Choose folders" : "Start scan"}
              <ArrowRight size={16} />
            </button>
          </section>
        ))}
      </div>
      {status?.scan && <ScanProgressPanel scan={status.scan} act={run_action} busy={busy} />}
      <div className="banner">
        <CircleHelp size={19} />
        Quick scan checks executable files on disk. Process memory, archives, locked files, and kernel
        execution blocking are outside this release’s coverage.
      </div>
    </>
  );
}
