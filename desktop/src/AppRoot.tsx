// The one root component: the state every page shares, the status loop inside the desktop shell
// (or the preview simulation outside it), the actions, and the frame around the pages.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import {
  error_text as text_of,
  fetch_status,
  in_desktop_shell,
  listen_event,
  open_dialog,
  save_dialog,
  send_action,
} from "./host/bridge";
import { AppFooter } from "./components/AppFooter";
import { MessageBanner, OfflineBanner } from "./components/Banners";
import { DetectionReportDialog } from "./components/DetectionReportDialog";
import { PageHeading } from "./components/PageHeading";
import { Sidebar } from "./components/Sidebar";
import { TopBar } from "./components/TopBar";
import { choose_hero_state } from "./rules/hero";
import { STATUS_POLL_MS, THEME_STORAGE_KEY, type PageName } from "./nav";
import { DashboardPage } from "./pages/DashboardPage";
import { HistoryPage } from "./pages/HistoryPage";
import { QuarantinePage } from "./pages/QuarantinePage";
import { ScansPage } from "./pages/ScansPage";
import { SettingsPage } from "./pages/SettingsPage";
import {
  apply_preview_action,
  DEMO_FOLDER_ERROR,
  DEMO_NOTICE,
  DEMO_STATUS,
  DEMO_TICK_MS,
  now_text,
  preview_tick,
  random_uuid,
  type PreviewState,
} from "./host/preview";
import { start_read_loop } from "./host/read_loop";
import { same_json } from "./rules/same_json";
import { is_scan_active } from "./rules/scan_rules";
import type { Action, ScanKind, ServiceStatus, Threat } from "./types";
import { BUILD_VERSION } from "./version";

function stored_theme(): string {
  try {
    return window.localStorage.getItem(THEME_STORAGE_KEY) ?? "dark";
  } catch {
    return "dark";
  }
}

function store_theme(theme: string): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage may be unavailable (disabled by the user); the theme still applies for this run.
  }
}

/** A dialog answer as a list of paths, or null when it was cancelled or is not a path list. */
function chosen_paths(answer: unknown): string[] | null {
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer) && answer.every((path) => typeof path === "string")) return answer;
  return null;
}

export function AppRoot() {
  // Outside the shell the simulation owns the status: its latest value lives here so that the
  // 1 s tick and the actions both start from it and never undo each other.
  const preview = useRef<PreviewState | null>(null);
  if (!in_desktop_shell && preview.current === null) {
    preview.current = { status: structuredClone(DEMO_STATUS), demo_progress: 0 };
  }

  const [page, set_page] = useState<PageName>("Dashboard");
  const [status, set_status] = useState<ServiceStatus | null>(() => preview.current?.status ?? null);
  const [offline, set_offline] = useState(in_desktop_shell);
  const [error_text, set_error_text] = useState("");
  const [notice_text, set_notice_text] = useState("");
  const [busy, set_busy] = useState(false);
  const [report_threat, set_report_threat] = useState<Threat | null>(null);
  const [theme, set_theme] = useState(stored_theme);
  const [demo_folder, set_demo_folder] = useState("");
  // Counts the openings of pages: each one shows its page from the top (the document scrolls
  // as a whole, so it would otherwise keep the previous page's offset).
  const [pages_opened, set_pages_opened] = useState(0);
  const report_dialog = useRef<HTMLDialogElement>(null);
  const mounted = useRef(true);
  // The status last taken. The loop asks once a second; an answer that says the same as the
  // last one changes nothing, so it does not draw the pages again.
  const taken_status = useRef<ServiceStatus | null>(null);

  const take_status = (reply: ServiceStatus) => {
    if (same_json(reply, taken_status.current)) return;
    taken_status.current = reply;
    set_status(reply);
  };

  const commit_preview = (next: PreviewState) => {
    preview.current = next;
    set_status(next.status);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useLayoutEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
    store_theme(theme);
  }, [theme]);

  // Inside the shell: ask for the status at start and 1000 ms after every answer, and show the
  // errors of actions chosen in the tray.
  useEffect(() => {
    if (!in_desktop_shell) return;
    let alive = true;
    const stop_polling = start_read_loop(
      fetch_status,
      STATUS_POLL_MS,
      (reply) => {
        take_status(reply);
        set_offline(false);
      },
      // A failed read is never shown as a message: it only turns the offline state on.
      () => set_offline(true),
    );
    const subscription = listen_event("service-error", (message) => {
      if (alive) set_error_text(text_of(message.payload));
    });
    subscription.catch(() => {});
    return () => {
      alive = false;
      stop_polling();
      subscription.then((end) => end()).catch(() => {});
    };
  }, []);

  // Outside the shell: advance a running demo scan once a second for the page's whole life.
  useEffect(() => {
    if (in_desktop_shell) return;
    const timer = window.setInterval(() => {
      const current = preview.current;
      if (!current) return;
      const next = preview_tick(current, now_text());
      if (next !== current) commit_preview(next);
    }, DEMO_TICK_MS);
    return () => window.clearInterval(timer);
  }, []);

  useLayoutEffect(() => {
    if (pages_opened > 0) window.scrollTo({ top: 0, left: 0, behavior: "instant" });
  }, [pages_opened]);

  /** Opens a page (navigation, bell, page links) at its top. */
  const open_page = (name: PageName) => {
    set_page(name);
    set_pages_opened((count) => count + 1);
  };

  useEffect(() => {
    const dialog = report_dialog.current;
    if (report_threat && dialog && !dialog.open) dialog.showModal();
  }, [report_threat]);

  /** The one way pages change anything. Never fails towards its caller. */
  const run_action = async (action: Action): Promise<void> => {
    set_busy(true);
    set_error_text("");
    set_notice_text("");
    if (!in_desktop_shell) {
      const current = preview.current;
      if (current) commit_preview(apply_preview_action(current, action, now_text(), random_uuid()));
      set_notice_text(DEMO_NOTICE);
      set_busy(false);
      return;
    }
    try {
      await send_action(action);
      const reply = await fetch_status();
      if (mounted.current) take_status(reply);
    } catch (reason) {
      if (mounted.current) set_error_text(text_of(reason));
    } finally {
      if (mounted.current) set_busy(false);
    }
  };

  const start_scan_of_kind = async (kind: ScanKind): Promise<void> => {
    let paths: string[] = [];
    if (kind === "custom") {
      if (in_desktop_shell) {
        let answer: unknown;
        try {
          answer = await open_dialog({ directory: true, multiple: true, title: "Select folders to scan" });
        } catch {
          return;
        }
        const chosen = chosen_paths(answer);
        if (chosen === null) return;
        paths = chosen;
      } else {
        const folder = demo_folder.trim();
        if (folder === "") {
          set_error_text(DEMO_FOLDER_ERROR);
          return;
        }
        paths = [folder];
      }
    }
    await run_action({ action: "start_scan", request: { kind, paths } });
  };

  const restore_to_chosen_path = async (entry_id: string, threat_path: string): Promise<void> => {
    if (!in_desktop_shell) return;
    let answer: unknown;
    try {
      answer = await save_dialog({
        title: "Restore file — restored files may be detected again",
        defaultPath: threat_path,
      });
    } catch {
      return;
    }
    if (typeof answer !== "string") return;
    await run_action({ action: "restore", id: entry_id, destination: answer });
  };

  const show_report = (threat: Threat | null) => set_report_threat(threat);

  const pending_threats = status ? status.threats.filter((threat) => threat.status === "pending") : [];
  const scan_active = is_scan_active(status);
  const monitoring_on = Boolean(status?.protection_enabled && status.watcher_active && !offline);

  const page_body = () => {
    switch (page) {
      case "Dashboard":
        return (
          <DashboardPage
            status={status}
            offline={offline}
            hero={choose_hero_state(status, offline)}
            scan_active={scan_active}
            pending_threats={pending_threats}
            monitoring_on={monitoring_on}
            busy={busy}
            run_action={run_action}
            start_scan_of_kind={start_scan_of_kind}
            show_report={show_report}
            go_to={open_page}
          />
        );
      case "Scans":
        return (
          <ScansPage
            status={status}
            offline={offline}
            scan_active={scan_active}
            busy={busy}
            run_action={run_action}
            start_scan_of_kind={start_scan_of_kind}
            demo_folder={demo_folder}
            set_demo_folder={set_demo_folder}
            in_desktop_shell={in_desktop_shell}
          />
        );
      case "Quarantine":
        return (
          <QuarantinePage
            quarantine={status?.quarantine ?? null}
            busy={busy}
            run_action={run_action}
            restore_to_chosen_path={restore_to_chosen_path}
            show_report={show_report}
            in_desktop_shell={in_desktop_shell}
          />
        );
      case "Settings":
        return (
          <SettingsPage
            config={status?.config ?? null}
            run_action={run_action}
            busy={busy || offline}
            theme={theme}
            set_theme={set_theme}
            in_desktop_shell={in_desktop_shell}
          />
        );
      case "History":
        return <HistoryPage history={status?.history ?? null} activity={status?.activity ?? null} />;
    }
  };

  return (
    <div className="app-shell">
      <Sidebar
        page={page}
        set_page={open_page}
        quarantine_count={status ? status.quarantine.length : null}
        version={status?.version ?? BUILD_VERSION}
      />
      <div className="main-shell">
        <TopBar
          page={page}
          in_desktop_shell={in_desktop_shell}
          offline={offline}
          theme={theme}
          set_theme={set_theme}
          has_pending_threats={pending_threats.length > 0}
          open_history={() => open_page("History")}
        />
        <main id="main-content">
          <PageHeading page={page} />
          {offline && <OfflineBanner />}
          {error_text !== "" && <MessageBanner kind="error" text={error_text} dismiss={() => set_error_text("")} />}
          {notice_text !== "" && (
            <MessageBanner kind="notice" text={notice_text} dismiss={() => set_notice_text("")} />
          )}
          {page_body()}
          <AppFooter />
        </main>
      </div>
      <DetectionReportDialog ref={report_dialog} threat={report_threat} on_close={() => set_report_threat(null)} />
    </div>
  );
}
