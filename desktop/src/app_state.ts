// The state every page shares, what is derived from it, and the operations through which pages
// change anything. `AppRoot` holds it (`use_app_state`) and hands it to the pages through
// `AppStateContext`; the host behind it decides whether the status comes from the service or
// from the preview simulation.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { PageHost, ReadFailure, StatusRead } from "./host/page_host";
import { next_moment } from "./host/read_order";
import {
  error_once_connected,
  save_not_sent_by,
  save_not_sent_text,
  says_changes_are_in_the_form,
  type SaveNotSentState,
} from "./rules/banner_rules";
import { error_text } from "./rules/error_text";
import { THEME_STORAGE_KEY, type PageName } from "./nav";
import { choose_hero_state, type HeroState } from "./rules/hero";
import { same_json } from "./rules/same_json";
import { is_scan_active } from "./rules/scan_rules";
import { service_state, type ServiceState } from "./rules/service_state";
import { use_settings_draft, type SettingsEdits } from "./settings_draft";
import type { Action, Config, ScanKind, ServiceStatus, Threat } from "./types";

/**
 * What became of an action. Carried out, `fresh_status` resolves with the first status read after
 * it (the status loop's or the action's own), the first that shows its effect. Not answered in
 * time ("unknown": the service may still carry it out, or may have), it resolves with the first
 * status read that went out after the page gave up on the action, which shows what the service
 * holds by then. It may never come (the service stays unreadable, or the page goes).
 */
export type ActionResult =
  | { carried_out: false }
  | { carried_out: true | "unknown"; fresh_status: Promise<ServiceStatus> };

const NOT_CARRIED_OUT: ActionResult = { carried_out: false };

/**
 * What became of a save: as of any action, or not sent at all, since the live configuration it
 * is made on could not be read or its action never reached the service (the error banner says
 * so, and that the changes are still in the form: the Settings draft keeps them).
 */
export type SaveResult = ActionResult | { carried_out: false; not_sent: true };

export interface AppState {
  /** The page shown; "Dashboard" on every load, never stored. */
  page: PageName;
  /** Opens a page (navigation, bell, page links) at its top. */
  open_page: (name: PageName) => void;
  /** The last status received, or null while none is held. */
  status: ServiceStatus | null;
  /** The last status read failed, or none has succeeded yet. */
  offline: boolean;
  /**
   * Why the last status read failed, in the service's own words, when the service runs but
   * cannot give its status (a file it cannot read); "" otherwise. The offline advice to start
   * the service is not shown then, but this text, until a status comes.
   */
  status_report: string;
  /** The last status read failed because the service did not answer in time (it runs). */
  not_answering: boolean;
  /** The user dismissed the report shown; another text shows again. */
  report_dismissed: boolean;
  /** Dismisses the report, and an action's error that said the same (it showed as the report). */
  dismiss_report: () => void;
  /** An action sent by `run_action` is in flight. */
  busy: boolean;
  /** Texts of the error and notice banners; empty hides them. */
  error_text: string;
  notice_text: string;
  dismiss_error: () => void;
  dismiss_notice: () => void;
  /** The threat whose detection report is open. */
  report_threat: Threat | null;
  /** Opens the detection report of a threat; null closes it. */
  show_report: (threat: Threat | null) => void;
  theme: string;
  set_theme: (theme: string) => void;
  /** The folder field of the preview's custom scan. */
  demo_folder: string;
  set_demo_folder: (folder: string) => void;

  /** The threats whose status is "pending", in their order. */
  pending_threats: Threat[];
  /** A status is held and its scan is under way. */
  scan_active: boolean;
  /** Protection is on, the watcher active, and the page not offline. */
  monitoring_on: boolean;
  /** Connected, offline, not answering, or the service running without giving its status (its report). */
  service_state: ServiceState;
  hero: HeroState;

  /**
   * The one way pages change anything. Never fails towards its caller: resolves with whether the
   * host carried the action out (when it failed, the error banner says why; when the service
   * gave no answer in time, the notice banner says that it may still carry it out).
   */
  run_action: (action: Action) => Promise<ActionResult>;
  /**
   * The Settings form's changes over the live configuration, and their save. A save is made on
   * the live configuration read afresh just before it is sent, so that a change made elsewhere a
   * moment ago (the tray) is not undone by an older copy. When that read fails nothing is sent:
   * the page shows the failed read as the status loop does, the error banner says that the
   * settings were not saved, and why, and the changes are kept, also when the page is left,
   * until a save is sent or none is left (the user discards them, which a save on its way does
   * not allow, or sets each back by hand); then that banner goes too. A save whose action never
   * reached the service sent nothing either: said and kept alike, as for a service not
   * connected. Otherwise a save goes as `run_action`.
   */
  settings: SettingsEdits;
  /** Starts a scan; a custom one first asks for its folders. */
  start_scan_of_kind: (kind: ScanKind) => Promise<void>;
  /** Asks where a quarantined file goes back to, then restores it there. */
  restore_to_chosen_path: (entry_id: string, threat_path: string) => Promise<void>;
}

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

/** The shared state over `host`, with its status watch and the page's theme and scroll position. */
export function use_app_state(host: PageHost): AppState {
  const [page, set_page] = useState<PageName>("Dashboard");
  const [status, set_status] = useState<ServiceStatus | null>(() => host.starting_status());
  // Offline until a status is held: inside the shell until the first answer, never in the preview.
  const [offline, set_offline] = useState(status === null);
  const [status_report, set_status_report] = useState("");
  const [not_answering, set_not_answering] = useState(false);
  const [report_dismissed, set_report_dismissed] = useState(false);
  const [error_text_shown, set_error_text] = useState("");
  const [notice_text, set_notice_text] = useState("");
  const [busy, set_busy] = useState(false);
  const [report_threat, set_report_threat] = useState<Threat | null>(null);
  const [theme, set_theme] = useState(stored_theme);
  const [demo_folder, set_demo_folder] = useState("");
  // Counts the openings of pages: each one shows its page from the top (the document scrolls
  // as a whole, so it would otherwise keep the previous page's offset).
  const [pages_opened, set_pages_opened] = useState(0);
  const mounted = useRef(true);
  // The report last handed over by a failed read ("" after a status), to tell a new text.
  const report = useRef("");
  // The status last taken and the moment its read went out (the starting status: moment 0), and
  // who waits for a status read from a moment on.
  const held = useRef<{ status: ServiceStatus | null; read_at: number }>({ status, read_at: 0 });
  const waiting = useRef<{ from: number; take: (status: ServiceStatus) => void }[]>([]);
  // A text shown until a status read that went out from the moment `from` on comes: the notice
  // of an action that got no answer (it speaks of a service that does not answer), and an error
  // that calls the service offline or unreachable (then replaced by one that does not).
  const notice_until_status = useRef<{ text: string; from: number } | null>(null);
  const error_until_status = useRef<{ text: string; from: number; then: string } | null>(null);

  // The shell is asked once a second; an answer that says the same as the status held keeps
  // the held object, so React does not draw the pages again.
  const take_status = ({ status: reply, read_at }: StatusRead) => {
    set_status((shown) => (shown !== null && same_json(reply, shown) ? shown : reply));
    held.current = { status: reply, read_at };
    const ready = waiting.current.filter((waiter) => waiter.from <= read_at);
    waiting.current = waiting.current.filter((waiter) => waiter.from > read_at);
    for (const waiter of ready) waiter.take(reply);
  };

  // The first status read at `from` or later, the one held when it is.
  const status_read_from = (from: number): Promise<ServiceStatus> => {
    const { status: now, read_at } = held.current;
    if (now !== null && read_at >= from) return Promise.resolve(now);
    return new Promise((take) => waiting.current.push({ from, take }));
  };

  // A report shows when it first comes or changes; dismissed, it stays away while the service
  // keeps giving the same text. A status ends it. An action's error that said the same showed as
  // the report, and goes with it.
  const take_report = (next: string) => {
    const ended = report.current;
    if (next === ended) return;
    report.current = next;
    set_status_report(next);
    set_report_dismissed(false);
    if (ended !== "") set_error_text((shown) => (shown === ended ? "" : shown));
  };

  // The banners' texts, from the page's actions and the tray's (see the refs above).
  const show_error = (text: string) => {
    set_error_text(text);
    const then = error_once_connected(text);
    error_until_status.current = then === null ? null : { text, from: next_moment(), then };
  };
  const show_unanswered_notice = (text: string, from: number = next_moment()) => {
    set_notice_text(text);
    notice_until_status.current = { text, from };
  };
  // A status read at `read_at` ends the texts shown until one came.
  const end_texts_until_status = (read_at: number) => {
    const notice = notice_until_status.current;
    if (notice !== null && notice.from <= read_at) {
      notice_until_status.current = null;
      set_notice_text((shown) => (shown === notice.text ? "" : shown));
    }
    const error = error_until_status.current;
    if (error !== null && error.from <= read_at) {
      error_until_status.current = null;
      set_error_text((shown) => (shown === error.text ? error.then : shown));
    }
  };

  // What a status read of the loop (or the one before a save) leaves on the page.
  const take_read = (read: StatusRead) => {
    take_status(read);
    set_offline(false);
    set_not_answering(false);
    take_report("");
    end_texts_until_status(read.read_at);
  };
  const take_failed_read = (failure: ReadFailure) => {
    set_offline(true);
    set_not_answering(failure.kind === "not_answering");
    take_report(failure.kind === "report" ? failure.report : "");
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

  // For the page's whole life: the status from the host, and the errors and notices of actions
  // chosen in the tray. (The handlers change state and refs only, so the first render's serve
  // throughout.)
  useEffect(() => {
    const stop_status = host.watch_status(take_read, take_failed_read);
    const stop_errors = host.watch_service_errors(show_error);
    const stop_notices = host.watch_service_notices((text) => show_unanswered_notice(text));
    return () => {
      stop_status();
      stop_errors();
      stop_notices();
    };
  }, [host]);

  useLayoutEffect(() => {
    if (pages_opened > 0) window.scrollTo({ top: 0, left: 0, behavior: "instant" });
  }, [pages_opened]);

  const open_page = (name: PageName) => {
    // The Settings form goes with its page, and with it the changes that are not kept.
    if (name === "Settings") draft.opened();
    else if (page === "Settings") draft.left();
    set_page(name);
    set_pages_opened((count) => count + 1);
  };

  // Runs the action that `prepare` gives (none: nothing is sent) with the page busy; a rejection's
  // text goes to `rejected` (the error banner).
  const carry_out = async (
    prepare: () => Promise<Action | null>,
    rejected: (text: string) => void = show_error,
  ): Promise<ActionResult> => {
    set_busy(true);
    set_error_text("");
    set_notice_text("");
    try {
      const action = await prepare();
      if (action === null) return NOT_CARRIED_OUT;
      const outcome = await host.act(action);
      if ("unanswered" in outcome) {
        // Not failed: the service may still carry it out. A notice, and the next status shows.
        if (mounted.current) show_unanswered_notice(outcome.notice, outcome.read_at);
        return { carried_out: "unknown", fresh_status: status_read_from(outcome.read_at) };
      }
      if (mounted.current) {
        // No status after a carried-out action: the status loop shows why, as for any failed read.
        if (outcome.status !== null) {
          take_status({ status: outcome.status, read_at: outcome.read_at });
          end_texts_until_status(outcome.read_at);
        }
        if (outcome.notice !== "") set_notice_text(outcome.notice);
      }
      return { carried_out: true, fresh_status: status_read_from(outcome.read_at) };
    } catch (reason) {
      if (mounted.current) rejected(error_text(reason));
      return NOT_CARRIED_OUT;
    } finally {
      if (mounted.current) set_busy(false);
    }
  };

  const run_action = (action: Action) => carry_out(async () => action);

  // Saves the configuration that `edit` makes of the live one, read afresh just before it is
  // sent (see `settings`).
  const save_config = async (edit: (live: Config) => Config): Promise<SaveResult> => {
    let not_sent = false;
    const not_saved = (why: SaveNotSentState) => {
      show_error(save_not_sent_text(why));
      not_sent = true;
    };
    const result = await carry_out(async () => {
      const read = await host.read_status();
      if (!mounted.current) return null;
      if ("failure" in read) {
        // Not sent on an older copy: the page shows the failed read like any other, and says
        // that the settings were not saved (the draft keeps the user's changes).
        take_failed_read(read.failure);
        const { kind } = read.failure;
        not_saved(kind === "report" ? "status_unavailable" : kind);
        return null;
      }
      take_read(read);
      return { action: "save_config", config: edit(read.status.config) };
    }, (text) => {
      // An action that never reached the service sent nothing either; a refusal is a failure.
      const why = save_not_sent_by(text);
      if (why === null) show_error(text);
      else not_saved(why);
    });
    return not_sent ? { carried_out: false, not_sent: true } : result;
  };
  const draft = use_settings_draft(save_config);
  // Kept no longer (discarded, each change set back by hand, or sent), the changes are not in the
  // form: the banner that said they are goes, before it is drawn.
  const kept = draft.settings.kept;
  const was_kept = useRef(kept);
  useLayoutEffect(() => {
    if (was_kept.current && !kept) set_error_text((shown) => (says_changes_are_in_the_form(shown) ? "" : shown));
    was_kept.current = kept;
  }, [kept]);

  const start_scan_of_kind = async (kind: ScanKind): Promise<void> => {
    let paths: string[] = [];
    if (kind === "custom") {
      const choice = await host.choose_scan_folders(demo_folder);
      if (choice === null) return;
      if ("error" in choice) {
        set_error_text(choice.error);
        return;
      }
      paths = choice.paths;
    }
    await run_action({ action: "start_scan", request: { kind, paths } });
  };

  const restore_to_chosen_path = async (entry_id: string, threat_path: string): Promise<void> => {
    const destination = await host.choose_restore_path(threat_path);
    if (destination === null) return;
    await run_action({ action: "restore", id: entry_id, destination });
  };

  const service = service_state(offline, status_report, not_answering);

  return {
    page,
    open_page,
    status,
    offline,
    status_report,
    not_answering,
    report_dismissed,
    dismiss_report: () => {
      set_report_dismissed(true);
      set_error_text((shown) => (shown === status_report ? "" : shown));
    },
    busy,
    error_text: error_text_shown,
    notice_text,
    dismiss_error: () => set_error_text(""),
    dismiss_notice: () => set_notice_text(""),
    report_threat,
    show_report: set_report_threat,
    theme,
    set_theme,
    demo_folder,
    set_demo_folder,
    pending_threats: status ? status.threats.filter((threat) => threat.status === "pending") : [],
    scan_active: is_scan_active(status),
    monitoring_on: Boolean(status?.protection_enabled && status.watcher_active && !offline),
    service_state: service,
    hero: choose_hero_state(status, service),
    run_action,
    settings: draft.settings,
    start_scan_of_kind,
    restore_to_chosen_path,
  };
}

export const AppStateContext = createContext<AppState | null>(null);

/** The shared state, for the pages inside `AppRoot`. */
export function use_app(): AppState {
  const state = useContext(AppStateContext);
  if (!state) throw new Error("No shared state: pages are drawn inside AppRoot");
  return state;
}
