// Records that the emulated shell answers with, shared by the browser tests inside the shell.
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { build_version } from "../../build-version";
import { build_demo_status } from "../../src/host/preview";
import type { Finding, QuarantineEntry, ServiceStatus, Threat } from "../../src/types";
import { shell_calls } from "./harness";

export const OFFLINE = "Protection service is connecting or offline. Check the restart monitor in Settings.";
export const AT = "2026-05-03T09:30:00.000Z";

/** The project's version, as the build takes it from the top-level CMakeLists.txt (staged beside the front end). */
export const PROJECT_VERSION = build_version(resolve(import.meta.dirname, "../.."), {});

/** A status of the running service: the sample data with another version and any changes. */
export function service_status(change: Partial<ServiceStatus> = {}): ServiceStatus {
  return { ...build_demo_status(AT), version: "0.2.0", ...change };
}

/** A UUID whose last digits are `n`. */
export function uuid(n: number): string {
  return `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
}

export function finding(method: string, severity: string, name = `Rule.${method}`): Finding {
  return { name, method, severity, explanation: `Matched by ${method}.` };
}

export function threat(n: number, change: Partial<Threat> = {}): Threat {
  return {
    id: uuid(n),
    path: `/home/me/Downloads/sample-${n}.exe`,
    sha256: String(n % 10).repeat(64),
    size: 1572864,
    detected_at: AT,
    findings: [],
    status: "pending",
    ...change,
  };
}

export function quarantine_entry(n: number, change: Partial<QuarantineEntry> = {}): QuarantineEntry {
  return {
    id: uuid(100 + n),
    threat: threat(n, { status: "quarantined" }),
    quarantined_at: AT,
    source_removed: true,
    staging_path: null,
    restored_at: null,
    ...change,
  };
}

/** The arguments of the page's last `service_action`. */
export async function last_action(page: Page): Promise<unknown> {
  const calls = await shell_calls(page, "service_action");
  return calls.at(-1)?.args;
}

/**
 * Names and texts with characters that must show as visible markers and never act on the text
 * around them (direction controls, line breaks, invisible format characters), and one that only
 * looks like a marker.
 */
export const TRICKY = {
  /** Reads as invoice_hs.jpg when the override acts. */
  invoice: "/home/me/Downloads/invoice_\u202egpj.sh",
  /** Reads as photoexe.doc.txt when the isolate and override act. */
  photo: "/home/me/Downloads/photo\u2067\u202ecod.exe\u2069.txt",
  /** Reads as two names on two lines, or as one with a space. */
  two_lines: "/home/me/Downloads/report.pdf\n/home/me/Downloads/ok",
  /** Plain text that only looks like markers. */
  look_alike: "/home/me/Downloads/name\u27e8U+202E\u27e9\u240a.txt",
} as const;
