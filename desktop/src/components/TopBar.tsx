// The top bar: the page's place, the connection (or the preview's tag), theme button, bell, avatar.
import { Bell, ChevronRight, Moon, Sun } from "lucide-react";
import { use_page_host } from "../host/page_host";
import type { PageName } from "../nav";
import { connection_text, type ServiceState } from "../rules/service_state";
import { PENDING_UNKNOWN, type BellMark } from "../rules/unavailable_rules";

export interface TopBarProps {
  page: PageName;
  service_state: ServiceState;
  theme: string;
  set_theme: (theme: string) => void;
  /** A dot while threats await review, a muted one while that is not known. */
  bell_mark: BellMark;
  open_history: () => void;
}

export function TopBar(props: TopBarProps) {
  const { page, service_state, theme, set_theme, bell_mark, open_history } = props;
  const { in_desktop_shell } = use_page_host();
  const dark = theme === "dark";
  return (
    <header className="topbar">
      <div className="breadcrumb">
        Your workspace <ChevronRight size={14} /> <strong>{page}</strong>
      </div>
      <div className="topbar-actions">
        {!in_desktop_shell && <span className="demo-tag">INTERACTIVE DEMO</span>}
        <span className="connection">
          <span className={service_state === "connected" ? "tiny-dot" : "tiny-dot muted"} />
          <span>{connection_text(service_state, in_desktop_shell)}</span>
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label={dark ? "Switch to light mode" : "Switch to dark mode"}
          onClick={() => set_theme(dark ? "light" : "dark")}
        >
          {dark ? <Sun size={18} /> : <Moon size={18} />}
        </button>
        <button
          type="button"
          className="icon-button notification"
          aria-label="Review notifications"
          title={bell_mark === "unknown" ? PENDING_UNKNOWN : undefined}
          onClick={open_history}
        >
          <Bell size={18} />
          {bell_mark && <i className={bell_mark === "unknown" ? "unknown" : undefined} />}
        </button>
        <div className="avatar" aria-label="Personal device">
          QV
        </div>
      </div>
    </header>
  );
}
