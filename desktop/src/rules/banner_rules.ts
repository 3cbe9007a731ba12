// Which banners the page shows above its pages, from the shared state.

export interface BannerState {
  /** The last status read failed, or none has succeeded yet. */
  offline: boolean;
  /** The service's own report of why the last status read failed; "" when it only is offline. */
  status_report: string;
  /** The user dismissed this report (it shows again when another text comes). */
  report_dismissed: boolean;
  /** The text of the last failed action or tray action. */
  error_text: string;
  notice_text: string;
}

/** The banners shown, in their order; "" hides a text banner. */
export interface ShownBanners {
  /** The advice to start the service. */
  offline: boolean;
  /** The service's report, for as long as its status reads fail with it. */
  report: string;
  error: string;
  notice: string;
}

/**
 * The offline advice only while the service gives no report: with one, the service runs and says
 * why it has no status, so its report is shown instead, and stays through actions and their own
 * errors until a status comes (or the user dismisses it). An action error that says the same as
 * the report shown is not shown twice.
 */
export function shown_banners(state: BannerState): ShownBanners {
  const report = state.offline && !state.report_dismissed ? state.status_report : "";
  return {
    offline: state.offline && state.status_report === "",
    report,
    error: state.error_text === report ? "" : state.error_text,
    notice: state.notice_text,
  };
}
