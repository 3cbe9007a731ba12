// What the page knows of the service: connected with a status; offline (the desktop program has
// no connection to it); running but not answering (a connection stood, no answer came in time:
// the service is stopped or overloaded, and Quenvor keeps trying); or running but unable to give
// its status (it answers every status read with its own text of why). Not answering, the page
// does what it does offline, in its own words: the advice to start the service would be wrong.
// In the last state the page says neither that the service is offline nor that monitoring is
// inactive: what it cannot know it shows as unknown.

export type ServiceState = "connected" | "offline" | "not_answering" | "status_unavailable";

/**
 * From the shared state: `offline` (the last status read failed, or none has succeeded yet),
 * `status_report` (the service's own text of why that read failed; "" when there was none) and
 * `not_answering` (that read failed because the service did not answer in time).
 */
export function service_state(offline: boolean, status_report: string, not_answering: boolean): ServiceState {
  if (!offline) return "connected";
  if (status_report !== "") return "status_unavailable";
  return not_answering ? "not_answering" : "offline";
}

/**
 * The page has no live status and no word from the service: offline, or not answering. What
 * needs the service (scans, saves) waits, and the monitoring it cannot confirm shows as off.
 */
export function without_service(state: ServiceState): boolean {
  return state === "offline" || state === "not_answering";
}

/** The top bar's connection text. */
export function connection_text(state: ServiceState, in_desktop_shell: boolean): string {
  switch (state) {
    case "offline":
      return "Service offline";
    case "not_answering":
      return "Service not answering";
    case "status_unavailable":
      return "Service running \u2014 status unavailable";
    case "connected":
      return in_desktop_shell ? "Local service connected" : "Preview mode";
  }
}
