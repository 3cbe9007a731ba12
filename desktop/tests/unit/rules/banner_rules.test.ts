import { expect, test } from "vitest";
import {
  ACTION_NOT_CARRIED_OUT,
  error_once_connected,
  save_not_sent_by,
  save_not_sent_text,
  says_changes_are_in_the_form,
  shown_banners,
  type BannerState,
  type ShownBanners,
} from "../../../src/rules/banner_rules";

const REPORT = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";
const CALM: BannerState = {
  offline: false,
  status_report: "",
  not_answering: false,
  report_dismissed: false,
  error_text: "",
  notice_text: "",
};
const NONE: ShownBanners = { offline: false, not_answering: false, report: "", error: "", notice: "" };

// [case, state, banners shown]
test.each<[string, Partial<BannerState>, Partial<ShownBanners>]>([
  ["connected: none", {}, {}],
  ["offline without a report: the advice to start the service", { offline: true }, { offline: true }],
  ["no answer in time: that it runs but does not answer, never the advice", { offline: true, not_answering: true }, { not_answering: true }],
  [
    "not answering, with an action's error beside it",
    { offline: true, not_answering: true, error_text: "Cannot reach the local protection service." },
    { not_answering: true, error: "Cannot reach the local protection service." },
  ],
  ["a status again after a silence: neither", { not_answering: true }, {}],
  ["the service's report instead of the advice", { offline: true, status_report: REPORT }, { report: REPORT }],
  [
    "an action's own error beside the report, which stays",
    { offline: true, status_report: REPORT, error_text: "Restore never overwrites an existing file" },
    { report: REPORT, error: "Restore never overwrites an existing file" },
  ],
  ["an action error that says what the report says: once", { offline: true, status_report: REPORT, error_text: REPORT }, { report: REPORT }],
  ["a dismissed report: neither it nor the advice", { offline: true, status_report: REPORT, report_dismissed: true }, {}],
  [
    "a dismissed report leaves an error with the same text to the error banner",
    { offline: true, status_report: REPORT, report_dismissed: true, error_text: REPORT },
    { error: REPORT },
  ],
  ["a status again: a report left over is not shown", { status_report: REPORT, error_text: "x", notice_text: "n" }, { error: "x", notice: "n" }],
])("%s", (_case, state, shown) => {
  expect(shown_banners({ ...CALM, ...state })).toEqual({ ...NONE, ...shown });
});

// [case, the error banner's text, what it becomes once a status comes (null: it stays)]
test.each<[string, string, string | null]>([
  ["the bridge's word that the service is offline", "Protection service is offline. Start quenvor-service as your normal user.", ACTION_NOT_CARRIED_OUT],
  ["the bridge's word that it cannot be reached", "Cannot reach the local protection service.", ACTION_NOT_CARRIED_OUT],
  ["a refusal of the service's own stays", "A scan is already running", null],
  ["the status loop's text is no action's", "Protection service is connecting or offline. Check the restart monitor in Settings.", null],
  ["the word on a Save that sent nothing stays", save_not_sent_text("offline"), null],
  // Only the exact texts: the service's own sentence that merely holds one is its own.
  ["a text holding the bridge's", "Cannot reach the local protection service. (proxy)", null],
])("once connected: %s", (_case, text, then) => {
  expect(error_once_connected(text)).toBe(then);
  // The sentence put in its place makes no claim that the service is offline.
  if (then !== null) expect(then).not.toMatch(/offline|Start quenvor-service|Cannot reach/);
});

// Discarding the changes of a Save that sent nothing takes the banner that says they are still in
// the form, and no other.
test.each<[string, string, boolean]>([
  ["not connected", save_not_sent_text("offline"), true],
  ["not answering", save_not_sent_text("not_answering"), true],
  ["unable to report its settings", save_not_sent_text("status_unavailable"), true],
  ["a refusal of the service's own", "Watch paths must be existing absolute folders", false],
  ["the bridge's word that it cannot be reached", "Cannot reach the local protection service.", false],
  ["none", "", false],
])("says the changes are in the form: %s", (_case, text, says) => {
  expect(says_changes_are_in_the_form(text)).toBe(says);
});

// A save whose action was rejected: one that never reached the service sent nothing, and is said
// to be not sent, as one whose settings could not be read; a refusal is the service's own word.
test.each<[string, string, "offline" | null]>([
  ["the bridge's word that the service is offline", "Protection service is offline. Start quenvor-service as your normal user.", "offline"],
  ["the bridge's word that it cannot be reached", "Cannot reach the local protection service.", "offline"],
  ["a refusal of the service's own", "Watch paths must be existing absolute folders", null],
  ["a text holding the bridge's", "Cannot reach the local protection service. (proxy)", null],
])("a save rejected with %s", (_case, text, not_sent) => {
  expect(save_not_sent_by(text)).toBe(not_sent);
});
