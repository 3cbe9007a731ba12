import { expect, test } from "vitest";
import {
  bell_mark,
  figures_last_reported,
  list_tag,
  list_view,
  pending_tag,
  quarantine_count,
  SETTINGS_LAST_REPORTED,
  SETTINGS_UNAVAILABLE,
  settings_note,
} from "../../../src/rules/unavailable_rules";

const TEN = Array.from({ length: 10 }, (_, n) => n);

// [service state, the list held (null: no status), list view, count beside "Quarantine", the
// History panel's tag over it]
test.each([
  ["connected", TEN, "records", 10, "CURRENT SESSION"],
  ["connected", [], "empty", 0, "CURRENT SESSION"],
  ["offline", null, "empty", null, "CURRENT SESSION"],
  // Offline keeps the last lists, counted and usable; so does a service that does not answer.
  ["offline", TEN, "records", 10, "CURRENT SESSION"],
  ["not_answering", null, "empty", null, "CURRENT SESSION"],
  ["not_answering", TEN, "records", 10, "CURRENT SESSION"],
  // Running without a status: never empty, never counted, never current.
  ["status_unavailable", null, "unavailable", null, null],
  ["status_unavailable", [], "unavailable", null, null],
  ["status_unavailable", TEN, "last_reported", null, "LAST REPORTED"],
] as const)("%s with %j: %s, count %s, tag %s", (state, held, view, count, tag) => {
  expect(list_view(state, held)).toBe(view);
  expect(quarantine_count(state, held)).toBe(count);
  expect(list_tag(view, "CURRENT SESSION")).toBe(tag);
});

// [service state, a status held, settings note, bell with 0 and with 2 pending, tag of 2 pending,
// the Dashboard's figures marked as last reported]
test.each([
  ["connected", true, null, null, "pending", "2 PENDING", false],
  ["offline", false, null, null, "pending", "2 PENDING", false],
  ["offline", true, null, null, "pending", "2 PENDING", false],
  ["not_answering", true, null, null, "pending", "2 PENDING", false],
  ["status_unavailable", false, SETTINGS_UNAVAILABLE, "unknown", "unknown", "LAST REPORTED", false],
  ["status_unavailable", true, SETTINGS_LAST_REPORTED, "unknown", "unknown", "LAST REPORTED", true],
] as const)("%s, status held %s", (state, held, note, bell_none, bell_two, tag, figures_marked) => {
  expect(settings_note(state, held)).toBe(note);
  expect(bell_mark(state, 0)).toBe(bell_none);
  expect(bell_mark(state, 2)).toBe(bell_two);
  expect(pending_tag(state, 2)).toBe(tag);
  expect(figures_last_reported(state, held)).toBe(figures_marked);
});
