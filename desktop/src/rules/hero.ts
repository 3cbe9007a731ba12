// The dashboard hero's states and the rule that chooses one.
import type { ServiceStatus } from "../types";
import { without_service, type ServiceState } from "./service_state";

export interface HeroState {
  className: "inactive" | "degraded" | "recovering" | "active" | "unknown";
  label: string;
  /** Two lines joined by a line break. */
  title: string;
  message: string;
}

export const HERO_STATES: Record<HeroState["className"], HeroState> = {
  inactive: {
    className: "inactive",
    label: "FILE MONITORING INACTIVE",
    title: "Your protection.\nReady when you are.",
    message:
      "Connect the protection service and enable file monitoring to watch your selected folders.",
  },
  degraded: {
    className: "degraded",
    label: "FILE MONITORING DEGRADED",
    title: "Monitoring needs\nsome attention.",
    message:
      "Some changes may be unchecked. Automatic recovery retries unavailable folders and files; review the monitoring health below.",
  },
  recovering: {
    className: "recovering",
    label: "FILE MONITORING RECOVERING",
    title: "Checking changes.\nRestoring coverage.",
    message:
      "File monitoring continues while watched folders are checked for missed changes. Your files remain on this device.",
  },
  active: {
    className: "active",
    label: "FILE MONITORING ACTIVE",
    title: "Watching over\nyour digital world.",
    message:
      "Local-first scanning is watching for file changes.\nYour files stay yours. Your data stays here.",
  },
  // The service runs but cannot give its status: whether monitoring is on is not known here.
  unknown: {
    className: "unknown",
    label: "FILE MONITORING STATUS UNKNOWN",
    title: "Service running.\nStatus unavailable.",
    message:
      "The protection service is running but cannot report its status, so file monitoring cannot be confirmed here. The service's own message says why.",
  },
};

/**
 * First match wins: unknown while the service runs without giving its status; inactive (offline,
 * no status, protection off), degraded, recovering, else active ("healthy" and "disabled").
 */
export function choose_hero_state(status: ServiceStatus | null, state: ServiceState): HeroState {
  if (state === "status_unavailable") return HERO_STATES.unknown;
  if (without_service(state) || !status || !status.protection_enabled) return HERO_STATES.inactive;
  const health = status.monitoring.health;
  if (!status.watcher_active || health === "degraded") return HERO_STATES.degraded;
  if (health === "starting" || health === "recovering") return HERO_STATES.recovering;
  return HERO_STATES.active;
}
