// The shared records as the page receives them from `service_status` and sends them through
// `service_action`, and the desktop program's own preference records. Keys are listed in the
// order in which they travel; times are RFC 3339 texts in UTC.

export type Severity = "low" | "medium" | "high" | "critical";
export type ScanKind = "quick" | "full" | "custom";
export type Health = "disabled" | "starting" | "healthy" | "recovering" | "degraded";

export interface Finding {
  name: string;
  /** "sha256", "md5_ioc", "test_signature", "yara" or "heuristic"; shown as received. */
  method: string;
  severity: Severity | string;
  explanation: string;
}

export interface Threat {
  id: string;
  path: string;
  sha256: string;
  size: number;
  detected_at: string;
  findings: Finding[];
  /** "pending", "quarantined", "restored", "deleted" or "allowed". */
  status: string;
  /**
   * The file had been deleted when it was judged: the content judged was that of a program still
   * running from it, and `path` is where it was started from. Absent from older records.
   */
  file_deleted?: boolean;
}

export interface QuarantineEntry {
  id: string;
  threat: Threat;
  quarantined_at: string;
  source_removed: boolean;
  staging_path: string | null;
  restored_at: string | null;
}

export interface ScanRequest {
  kind: ScanKind;
  paths: string[];
}

export interface ScanProgress {
  id: string;
  kind: ScanKind | string;
  /** "enumerating", "running", "paused", "completed" or "cancelled". */
  state: string;
  scanned: number;
  total_files: number | null;
  skipped: number;
  errors: number;
  threats: number;
  current_path: string | null;
  started_at: string;
  finished_at: string | null;
  elapsed_seconds: number;
  estimated_remaining_seconds: number | null;
}

export interface Activity {
  at: string;
  /** "info", "warning" or "error". */
  level: string;
  message: string;
}

export interface MonitoringStatus {
  health: Health | string;
  queue_depth: number;
  workers_active: number;
  worker_limit: number;
  oldest_event_age_ms: number;
  recovery_in_progress: boolean;
  recovery_count: number;
  last_recovery_at: string | null;
  retry_count: number;
  scan_failures: number;
  last_error: string | null;
}

/** The service configuration. The service refuses unknown keys: send back exactly what came. */
export interface Config {
  protection_enabled: boolean;
  watch_paths: string[];
  exclusions: string[];
  allowed_hashes: string[];
  max_file_bytes: number;
  heuristics_enabled: boolean;
  scan_interval_hours: number | null;
  update_interval_hours: number | null;
  update_manifest_url: string | null;
  update_public_key: string | null;
  cloud_lookup_enabled: boolean;
}

export interface ServiceStatus {
  version: string;
  protection_enabled: boolean;
  watcher_active: boolean;
  watched_roots: string[];
  dropped_events: number;
  monitoring: MonitoringStatus;
  yara_enabled: boolean;
  signature_version: number;
  scanned_total: number;
  process_count: number;
  network_received: number;
  network_transmitted: number;
  established_connections: number | null;
  scan: ScanProgress | null;
  threats: Threat[];
  quarantine: QuarantineEntry[];
  history: ScanProgress[];
  activity: Activity[];
  config: Config;
}

/** The body of one `service_action`, tagged by the key "action". */
export type Action =
  | { action: "start_scan"; request: ScanRequest }
  | { action: "pause_scan" }
  | { action: "resume_scan" }
  | { action: "cancel_scan" }
  | { action: "update_signatures" }
  | { action: "set_protection"; enabled: boolean }
  | { action: "save_config"; config: Config }
  | { action: "quarantine"; id: string }
  | { action: "allow"; id: string }
  | { action: "restore"; id: string; destination: string | null }
  | { action: "delete_quarantine"; id: string };

export interface DesktopPreferences {
  notifications_enabled: boolean;
  start_at_login: boolean;
  startup_available: boolean;
  supervisor_running: boolean;
  restart_count: number;
  supervisor_state: string;
  last_notification_error: string | null;
}

export interface PreferenceChange {
  setting: "notifications" | "start_at_login";
  enabled: boolean;
}

export type Theme = string;
