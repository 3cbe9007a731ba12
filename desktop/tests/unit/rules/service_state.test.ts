import { expect, test } from "vitest";
import { connection_text, service_state, without_service } from "../../../src/rules/service_state";

const REPORT = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";

// [case, offline, the service's report, not answering, state, top bar inside the shell, in the
// preview, the page does what it does without the service]
test.each([
  ["a status held", false, "", false, "connected", "Local service connected", "Preview mode", false],
  ["no status, no report", true, "", false, "offline", "Service offline", "Service offline", true],
  ["no answer in time: running, not offline", true, "", true, "not_answering", "Service not answering", "Service not answering", true],
  ["the service's own report", true, REPORT, false, "status_unavailable", "Service running \u2014 status unavailable", "Service running \u2014 status unavailable", false],
  // A report left over from before a status does not count once a status is held; nor does a
  // silence left over.
  ["a status after a report", false, REPORT, false, "connected", "Local service connected", "Preview mode", false],
  ["a status after a silence", false, "", true, "connected", "Local service connected", "Preview mode", false],
] as const)("%s", (_case, offline, report, not_answering, state, in_shell, in_preview, without) => {
  expect(service_state(offline, report, not_answering)).toBe(state);
  expect(connection_text(state, true)).toBe(in_shell);
  expect(connection_text(state, false)).toBe(in_preview);
  expect(without_service(state)).toBe(without);
});
