// Which banners the page shows above its pages, from the shared state.

export interface BannerState {
  /** The last status read failed, or none has succeeded yet. */
  offline: boolean;
  /** The service's own report of why the last status read failed; "" when it only is offline. */
  status_report: string;
  /** The last status read failed because the service did not answer in time. */
  not_answering: boolean;
  /** The user dismissed this report (it shows again when another text comes). */
  report_dismissed: boolean;
  /** The text of the last failed action or tray action. */
  error_text: string;
  notice_text: string;
}

/** The banners shown, in their order; "" hides a text banner. */
export interface ShownBanners {
  /** The advice to start the service: no connection to it. */
  offline: boolean;
  /** That the service runs but does not answer, and Quenvor keeps trying. */
  not_answering: boolean;
  /** The service's report, for as long as its status reads fail with it. */
  report: string;
  error: string;
  notice: string;
}

/**
 * The offline advice only while there is no connection to the service: when it did not answer,
 * it runs, so the banner says that instead; with a report, the service runs and says why it has
 * no status, so its report is shown instead, and stays through actions and their own errors
 * until a status comes (or the user dismisses it). An action error that says the same as the
 * report shown is not shown twice.
 */
export function shown_banners(state: BannerState): ShownBanners {
  const report = state.offline && !state.report_dismissed ? state.status_report : "";
  const without_report = state.offline && state.status_report === "";
  return {
    offline: without_report && !state.not_answering,
    not_answering: without_report && state.not_answering,
    report,
    error: state.error_text === report ? "" : state.error_text,
    notice: state.notice_text,
  };
}

/**
 * The bridge's texts of an action that never reached the service (no discovery file; no
 * connection). Each says that the service is offline or unreachable, which stops being true once
 * a status comes: then the error banner says only that the action was not carried out. (A save's
 * is said as a save not sent instead: `save_not_sent_by`.)
 */
const ACTION_UNREACHABLE_TEXTS: readonly string[] = [
  "Protection service is offline. Start quenvor-service as your normal user.",
  "Cannot reach the local protection service.",
];

/** In place of one of `ACTION_UNREACHABLE_TEXTS` once the service is connected again. */
export const ACTION_NOT_CARRIED_OUT =
  "Your last action was not carried out because the protection service could not be reached at the time. The service is connected now, so you can try it again.";

/**
 * What the error banner's `text` becomes once a status comes: `ACTION_NOT_CARRIED_OUT` for a
 * text that calls the service offline or unreachable; null for every other, which stays until it
 * is dismissed or the next action starts.
 */
export function error_once_connected(text: string): string | null {
  return ACTION_UNREACHABLE_TEXTS.includes(text) ? ACTION_NOT_CARRIED_OUT : null;
}

/** Why a save sent nothing: the state of the service when the settings it is made on could not be read. */
export type SaveNotSentState = "offline" | "not_answering" | "status_unavailable";

/**
 * The error banner's text when Save was pressed but nothing was sent: the service's current
 * settings, which a save is made on, could not be read (`state`: why). The user's changes stay in
 * the form for another try.
 */
export function save_not_sent_text(state: SaveNotSentState): string {
  switch (state) {
    case "offline":
      return "Your settings were not saved because the protection service was not connected. Your changes are still in the form: select Save preferences again once the service is connected.";
    case "not_answering":
      return "Your settings were not saved because the protection service did not answer. Your changes are still in the form: select Save preferences again once the service answers.";
    case "status_unavailable":
      return "Your settings were not saved because the protection service could not report its current settings, which a save is made on. Your changes are still in the form: select Save preferences again once the service reports its status.";
  }
}

/**
 * Why a save whose action was rejected with `text` sent nothing: one of the bridge's
 * `ACTION_UNREACHABLE_TEXTS` says that it never reached the service, which was not connected, so
 * the save is one not sent and said so (`save_not_sent_text`); null for any other text, a refusal
 * of the service's own (the save failed).
 */
export function save_not_sent_by(text: string): SaveNotSentState | null {
  return ACTION_UNREACHABLE_TEXTS.includes(text) ? "offline" : null;
}

/**
 * Whether `text` is one of `save_not_sent_text`'s, which say that the changes are still in the
 * form: once none is left there (discarded, or each set back by hand) it is no longer so, and the
 * banner goes.
 */
export function says_changes_are_in_the_form(text: string): boolean {
  return (["offline", "not_answering", "status_unavailable"] as const).some((state) => save_not_sent_text(state) === text);
}
