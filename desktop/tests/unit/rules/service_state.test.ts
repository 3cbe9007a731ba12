import { expect, test } from "vitest";
import { connection_text, service_state } from "../../../src/rules/service_state";

const REPORT = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";

// [case, offline, the service's report, state, top bar inside the shell, in the preview]
test.each([
  ["a status held", false, "", "connected", "Local service connected", "Preview mode"],
  ["no status, no report", true, "", "offline", "Service offline", "Service offline"],
  ["the service's own report", true, REPORT, "status_unavailable", "Service running \u2014 status unavailable", "Service running \u2014 status unavailable"],
  // A report left over from before a status does not count once a status is held.
  ["a status after a report", false, REPORT, "connected", "Local service connected", "Preview mode"],
] as const)("%s", (_case, offline, report, state, in_shell, in_preview) => {
  expect(service_state(offline, report)).toBe(state);
  expect(connection_text(state, true)).toBe(in_shell);
  expect(connection_text(state, false)).toBe(in_preview);
});
