import { expect, test } from "vitest";
import {
  bell_mark,
  list_view,
  pending_tag,
  quarantine_count,
  SETTINGS_LAST_REPORTED,
  SETTINGS_UNAVAILABLE,
  settings_note,
} from "../../../src/rules/unavailable_rules";

const TEN = Array.from({ length: 10 }, (_, n) => n);

// [service state, the list held (null: no status), list view, count beside "Quarantine"]
test.each([
  ["connected", TEN, "records", 10],
  ["connected", [], "empty", 0],
  ["offline", null, "empty", null],
  // Offline keeps the last lists, counted and usable.
  ["offline", TEN, "records", 10],
  // Running without a status: never empty, never counted.
  ["status_unavailable", null, "unavailable", null],
  ["status_unavailable", [], "unavailable", null],
  ["status_unavailable", TEN, "last_reported", null],
] as const)("%s with %j: %s, count %s", (state, held, view, count) => {
  expect(list_view(state, held)).toBe(view);
  expect(quarantine_count(state, held)).toBe(count);
});

// [service state, a status held, settings note, bell with 0 and with 2 pending, tag of 2 pending]
test.each([
  ["connected", true, null, null, "pending", "2 PENDING"],
  ["offline", false, null, null, "pending", "2 PENDING"],
  ["offline", true, null, null, "pending", "2 PENDING"],
  ["status_unavailable", false, SETTINGS_UNAVAILABLE, "unknown", "unknown", "LAST REPORTED"],
  ["status_unavailable", true, SETTINGS_LAST_REPORTED, "unknown", "unknown", "LAST REPORTED"],
] as const)("%s, status held %s", (state, held, note, bell_none, bell_two, tag) => {
  expect(settings_note(state, held)).toBe(note);
  expect(bell_mark(state, 0)).toBe(bell_none);
  expect(bell_mark(state, 2)).toBe(bell_two);
  expect(pending_tag(state, 2)).toBe(tag);
});
