// What the page knows of the service: connected with a status, offline, or running but unable to
// give its status (it answers every status read with its own text of why). In that third state
// the page says neither that the service is offline nor that monitoring is inactive: what it
// cannot know it shows as unknown.

export type ServiceState = "connected" | "offline" | "status_unavailable";

/**
 * From the shared state: `offline` (the last status read failed, or none has succeeded yet) and
 * `status_report` (the service's own text of why that read failed; "" when there was none).
 */
export function service_state(offline: boolean, status_report: string): ServiceState {
  if (!offline) return "connected";
  return status_report === "" ? "offline" : "status_unavailable";
}

/** The top bar's connection text. */
export function connection_text(state: ServiceState, in_desktop_shell: boolean): string {
  switch (state) {
    case "offline":
      return "Service offline";
    case "status_unavailable":
      return "Service running \u2014 status unavailable";
    case "connected":
      return in_desktop_shell ? "Local service connected" : "Preview mode";
  }
}
