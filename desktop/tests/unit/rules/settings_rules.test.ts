import { describe, expect, test } from "vitest";
import { build_demo_status, PREVIEW_PREFERENCES } from "../../../src/host/preview";
import {
  config_texts,
  config_to_save,
  edits_after_save,
  file_size_text,
  has_edits,
  FILE_SIZE_CHOICES,
  monitor_tag_text,
  next_draft,
  NO_DRAFT,
  NO_EDITS,
  restart_line,
  SCAN_SCHEDULE_CHOICES,
  schedule_shown,
  schedule_stored,
  schedule_text,
  shown_fields,
  split_lines,
  trimmed_or_null,
  UPDATE_SCHEDULE_CHOICES,
  with_field,
  with_removed_hash,
  with_saved_choice,
  with_saved_choices,
  type DraftChange,
  type FormEdits,
} from "../../../src/rules/settings_rules";
import type { Config } from "../../../src/types";

const config = build_demo_status("2026-05-03T14:15:00.000Z").config;

test.each([
  ["  /home/me/A  \r\n\r\n/home/me/B\r\n", ["/home/me/A", "/home/me/B"]],
  ["", []],
  ["\n \n\t\n", []],
  ["/b\n/a\n/b", ["/b", "/a", "/b"]],
  ["/home/me/My Files", ["/home/me/My Files"]],
])("split_lines %j", (text, lines) => {
  expect(split_lines(text)).toEqual(lines);
});

test.each([
  ["", null],
  ["   ", null],
  ["  https://example.org/signatures.signed.json \t", "https://example.org/signatures.signed.json"],
])("trimmed_or_null %j", (text, value) => {
  expect(trimmed_or_null(text)).toBe(value);
});

test("schedules: null shows as 0 and 0 is stored as null, never 0", () => {
  expect(schedule_shown(null)).toBe(0);
  expect(schedule_shown(168)).toBe(168);
  expect(schedule_stored(0)).toBeNull();
  expect(schedule_stored(24)).toBe(24);
});

test("file size choices are 16 to 256 MiB in bytes", () => {
  expect(FILE_SIZE_CHOICES.map((c) => [c.value, c.text])).toEqual([
    [16777216, "16 MiB"],
    [33554432, "32 MiB"],
    [67108864, "64 MiB"],
    [134217728, "128 MiB"],
    [268435456, "256 MiB"],
  ]);
});

describe("a saved value that matches no choice gets a choice of its own", () => {
  const texts = (choices: readonly { text: string }[]) => choices.map((choice) => choice.text);
  const MiB = 1_048_576;

  test.each([
    [100 * MiB, ["16 MiB", "32 MiB", "64 MiB", "100 MiB", "128 MiB", "256 MiB"]],
    [1024, ["1 KiB", "16 MiB", "32 MiB", "64 MiB", "128 MiB", "256 MiB"]],
    [1.5 * MiB, ["1536 KiB", "16 MiB", "32 MiB", "64 MiB", "128 MiB", "256 MiB"]],
    [50_000_000, ["16 MiB", "32 MiB", "50000000 bytes", "64 MiB", "128 MiB", "256 MiB"]],
    [64 * MiB, ["16 MiB", "32 MiB", "64 MiB", "128 MiB", "256 MiB"]],
  ])("file size %d", (bytes, expected) => {
    const choices = with_saved_choice(FILE_SIZE_CHOICES, bytes, file_size_text);
    expect(texts(choices)).toEqual(expected);
    expect(choices.filter((choice) => choice.value === bytes)).toHaveLength(1);
  });

  const every = (period: string) => `Every ${period} while service runs`;
  test.each([
    [schedule_shown(12), SCAN_SCHEDULE_CHOICES, ["Manual scans only", every("12 hours"), every("24 hours"), every("7 days")]],
    [schedule_shown(1), UPDATE_SCHEDULE_CHOICES, ["Manual updates only", every("hour"), every("24 hours"), every("7 days")]],
    [schedule_shown(8760), SCAN_SCHEDULE_CHOICES, ["Manual scans only", every("24 hours"), every("7 days"), every("8760 hours")]],
    [schedule_shown(null), SCAN_SCHEDULE_CHOICES, ["Manual scans only", every("24 hours"), every("7 days")]],
    [schedule_shown(168), UPDATE_SCHEDULE_CHOICES, ["Manual updates only", every("24 hours"), every("7 days")]],
  ])("schedule %d", (hours, fixed, expected) => {
    expect(texts(with_saved_choice(fixed, hours, schedule_text))).toEqual(expected);
  });
});

test("with_saved_choices adds each saved value once, in the order of the values", () => {
  const texts = with_saved_choices(SCAN_SCHEDULE_CHOICES, [12, 200, 12, 24], schedule_text).map((choice) => choice.text);
  expect(texts).toEqual([
    "Manual scans only",
    "Every 12 hours while service runs",
    "Every 24 hours while service runs",
    "Every 7 days while service runs",
    "Every 200 hours while service runs",
  ]);
});

describe("the form over the live configuration", () => {
  const HASH = (c: string) => c.repeat(64);
  // The keys in another order than the usual one, as a service may send them.
  const live = JSON.parse(
    '{"cloud_lookup_enabled":true,"update_public_key":null,"allowed_hashes":["' + HASH("a") + '","' + HASH("b") + '","' + HASH("a") + '"],' +
      '"watch_paths":[" /home/me/odd "],"protection_enabled":true,"exclusions":["/x"],"max_file_bytes":5,"heuristics_enabled":false,' +
      '"scan_interval_hours":24,"update_interval_hours":null,"update_manifest_url":"https://u.example/f.json"}',
  ) as Config;
  const edits = (change: Partial<FormEdits>): FormEdits => ({ ...NO_EDITS, ...change });

  // [case, live configuration, the user's edits, what is saved (the live configuration with these keys)]
  test.each<[string, Config, FormEdits, Partial<Config>]>([
    ["nothing changed: the live configuration as it stands, a path with spaces around it too", live, NO_EDITS, {}],
    [
      "paused elsewhere, an exclusion typed: the pause stays",
      { ...live, protection_enabled: false },
      edits({ fields: { exclusions_text: "/x\n /y \r\n\n" } }),
      { protection_enabled: false, exclusions: ["/x", "/y"] },
    ],
    [
      "enabled elsewhere, the schedule picked: the monitoring stays on",
      { ...live, protection_enabled: true, update_interval_hours: 24 },
      edits({ fields: { scan_interval_hours: null } }),
      { protection_enabled: true, scan_interval_hours: null, update_interval_hours: 24 },
    ],
    [
      "the user's switch wins over the live one, both ways",
      { ...live, protection_enabled: true, heuristics_enabled: true },
      edits({ fields: { protection_enabled: false, heuristics_enabled: false } }),
      { protection_enabled: false, heuristics_enabled: false },
    ],
    [
      "a hash allowed elsewhere stays; every copy of the removed one goes",
      { ...live, allowed_hashes: [HASH("a"), HASH("b"), HASH("a"), HASH("c")] },
      edits({ removed_hashes: [HASH("a"), HASH("d")] }),
      { allowed_hashes: [HASH("b"), HASH("c")] },
    ],
    [
      "texts: lines trimmed and blank ones dropped, an empty area, a feed of spaces, a padded key",
      live,
      edits({
        fields: {
          watch_paths_text: " /home/me \n\n/srv\r",
          exclusions_text: "",
          feed_url_text: "   ",
          public_key_text: `  ${"ab".repeat(32)} `,
          max_file_bytes: 268435456,
        },
      }),
      { watch_paths: ["/home/me", "/srv"], exclusions: [], update_manifest_url: null, update_public_key: "ab".repeat(32), max_file_bytes: 268435456 },
    ],
  ])("%s", (_case, now, user, changed) => {
    const saved = config_to_save(now, user);
    expect(saved).toEqual({ ...now, ...changed });
    expect(Object.keys(saved)).toEqual(Object.keys(live));
    // What the form shows is what it saves.
    const shown = shown_fields(now, user);
    expect(shown.protection_enabled).toBe(saved.protection_enabled);
    expect(shown.scan_interval_hours).toBe(saved.scan_interval_hours);
    expect(shown.allowed_hashes).toEqual(saved.allowed_hashes);
  });

  test("an unchanged field shows the live value; a changed one the user's, as typed", () => {
    const user = edits({ fields: { exclusions_text: " /y \n" } });
    expect(shown_fields({ ...live, protection_enabled: false, exclusions: ["/z"] }, user)).toMatchObject({
      protection_enabled: false,
      exclusions_text: " /y \n",
      watch_paths_text: " /home/me/odd ",
      feed_url_text: "https://u.example/f.json",
      public_key_text: "",
      update_interval_hours: null,
    });
  });

  test("setting a field to its live value is no change: it follows the live configuration again", () => {
    const off = with_field(live, NO_EDITS, "protection_enabled", false);
    expect(off.fields).toEqual({ protection_enabled: false });
    expect(with_field(live, off, "protection_enabled", true).fields).toEqual({});
    expect(with_field(live, NO_EDITS, "exclusions_text", "/x").fields).toEqual({});
    expect(with_field(live, NO_EDITS, "exclusions_text", "/x\n").fields).toEqual({ exclusions_text: "/x\n" });
    expect(with_field(live, NO_EDITS, "update_interval_hours", null).fields).toEqual({});
    expect(with_field(live, NO_EDITS, "scan_interval_hours", null).fields).toEqual({ scan_interval_hours: null });
    expect(with_removed_hash(with_removed_hash(NO_EDITS, "h"), "h").removed_hashes).toEqual(["h"]);
  });

  test("while a save is on its way, a value equal to the live one stays the user's", () => {
    const off = with_field(live, NO_EDITS, "protection_enabled", false);
    expect(with_field(live, off, "protection_enabled", true, true).fields).toEqual({ protection_enabled: true });
    expect(with_field(live, NO_EDITS, "exclusions_text", "/x", true).fields).toEqual({ exclusions_text: "/x" });
  });

  // After an accepted save and a status read after it: [case, sent, the edits now, the live
  // configuration read, the edits left]
  test.each<[string, FormEdits, FormEdits, Config, FormEdits]>([
    ["what was sent and is live now: nothing left", edits({ fields: { heuristics_enabled: true } }), edits({ fields: { heuristics_enabled: true } }), { ...live, heuristics_enabled: true }, NO_EDITS],
    [
      "switched back while the save was on its way: the user's value stays over the saved one",
      edits({ fields: { heuristics_enabled: true } }),
      edits({ fields: { heuristics_enabled: false } }),
      { ...live, heuristics_enabled: true },
      edits({ fields: { heuristics_enabled: false } }),
    ],
    [
      "a text sent as typed goes even where the service keeps it another way; one typed meanwhile stays",
      edits({ fields: { exclusions_text: " /a \n" } }),
      edits({ fields: { exclusions_text: " /a \n", watch_paths_text: "/w" } }),
      { ...live, exclusions: ["/a"] },
      edits({ fields: { watch_paths_text: "/w" } }),
    ],
    [
      "changed meanwhile to what the service now says: it follows the service from now on",
      edits({ fields: { max_file_bytes: 7 } }),
      edits({ fields: { max_file_bytes: 7, protection_enabled: true } }),
      { ...live, max_file_bytes: 7, protection_enabled: true },
      NO_EDITS,
    ],
    [
      "hashes removed and sent are gone from the edits; one removed meanwhile stays",
      edits({ removed_hashes: ["h1"] }),
      edits({ removed_hashes: ["h1", "h2"] }),
      { ...live, allowed_hashes: ["h2", "h3"] },
      edits({ removed_hashes: ["h2"] }),
    ],
  ])("after an accepted save: %s", (_case, sent, current, after, left) => {
    expect(edits_after_save(current, sent, after)).toEqual(left);
  });

  // The service held the save past the time-out: the first status read after the page gave up
  // may not hold it yet. The sent field then shows what each status holds, so a save the
  // service applies a little later shows with the status after it; an edit made meanwhile stays.
  test("after a save that got no answer, the sent fields show what each status holds", () => {
    const sent = edits({ fields: { heuristics_enabled: true } });
    const left = edits_after_save(edits({ fields: { heuristics_enabled: true, watch_paths_text: "/w" } }), sent, live);
    expect(left).toEqual(edits({ fields: { watch_paths_text: "/w" } }));
    expect(shown_fields(live, left)).toMatchObject({ heuristics_enabled: false, watch_paths_text: "/w" });
    expect(shown_fields({ ...live, heuristics_enabled: true }, left)).toMatchObject({ heuristics_enabled: true, watch_paths_text: "/w" });
  });
});

// The form's changes as the shared state holds them: they go with the page, except those of a
// Save that was not sent, which stay until a save is sent or they are discarded.
describe("the Settings draft", () => {
  const typed = { fields: { exclusions_text: "/home/me/Videos" }, removed_hashes: [] };
  const also_typed = { fields: { exclusions_text: "/home/me/Videos", heuristics_enabled: false }, removed_hashes: [] };
  const type = (edits: FormEdits): DraftChange => ({ kind: "edited", edit: () => edits });
  const opened: DraftChange = { kind: "opened" };
  const left: DraftChange = { kind: "left" };
  const begun: DraftChange = { kind: "save_begun" };
  const ended = (end: "not_sent" | "sent" | "failed"): DraftChange => ({ kind: "save_ended", end });
  const settled = (sent: FormEdits, live: Config): DraftChange => ({ kind: "save_settled", sent, live });
  const saved_live = { ...config, exclusions: ["/home/me/Videos"] };

  // [case, the changes in order, the edits then, kept]
  test.each<[string, DraftChange[], FormEdits, boolean]>([
    ["changes without a save go with the page", [opened, type(typed), left], NO_EDITS, false],
    ["a refused save's changes go with the page", [opened, type(typed), begun, ended("failed"), left], NO_EDITS, false],
    ["a Save not sent keeps them off the page and on the next visit", [opened, type(typed), begun, ended("not_sent"), left, opened], typed, true],
    ["left while the save reads: kept once it is not sent", [opened, type(typed), begun, left, ended("not_sent")], typed, true],
    ["left while the save reads: they go once it is sent", [opened, type(typed), begun, left, ended("sent")], NO_EDITS, false],
    ["left while the save reads: they go once it failed", [opened, type(typed), begun, left, ended("failed")], NO_EDITS, false],
    ["kept changes stay through a refused save, and more typed with them", [opened, type(typed), begun, ended("not_sent"), type(also_typed), begun, ended("failed"), left], also_typed, true],
    ["a sent save ends the keeping", [opened, type(typed), begun, ended("not_sent"), begun, ended("sent")], typed, false],
    [
      "after a sent save and a status read after it, only a change made meanwhile is left",
      [opened, type(typed), begun, ended("not_sent"), begun, ended("sent"), type(also_typed), settled(typed, saved_live)],
      { fields: { heuristics_enabled: false }, removed_hashes: [] },
      false,
    ],
    ["discarded: nothing is left, nothing kept", [opened, type(typed), begun, ended("not_sent"), left, opened, { kind: "discarded" }], NO_EDITS, false],
    ["a Save not sent with nothing changed keeps nothing", [opened, begun, ended("not_sent")], NO_EDITS, false],
    ["kept changes all undone by hand: nothing is kept", [opened, type(typed), begun, ended("not_sent"), type(NO_EDITS), left], NO_EDITS, false],
    // What the form shows when Save is pressed is what it sends: no discard until the save ends.
    ["discarded while a save is on its way: nothing changes", [opened, type(typed), begun, ended("not_sent"), begun, { kind: "discarded" }, ended("not_sent")], typed, true],
    ["discarded once that save was not sent: dropped", [opened, type(typed), begun, ended("not_sent"), begun, ended("not_sent"), { kind: "discarded" }], NO_EDITS, false],
  ])("%s", (_case, changes, edits, kept) => {
    const draft = changes.reduce(next_draft, NO_DRAFT);
    expect(draft.edits).toEqual(edits);
    expect(draft.kept).toBe(kept);
    expect(draft.kept).toBe(kept && has_edits(draft.edits));
  });

  test("an edit is made as saving from a save's start until a status read after it, or its end unsent", () => {
    const saving_seen: boolean[] = [];
    const look: DraftChange = { kind: "edited", edit: (edits, saving) => (saving_seen.push(saving), edits) };
    [opened, look, begun, look, ended("sent"), look, settled(NO_EDITS, config), look, begun, look, ended("not_sent"), look].reduce(next_draft, NO_DRAFT);
    expect(saving_seen).toEqual([false, true, true, false, true, false]);
  });
});

test("config_texts joins lists with line feeds and shows null as empty", () => {
  expect(config_texts({ ...config, exclusions: ["/a", "/b"], update_public_key: "k" })).toEqual({
    watch_paths_text: config.watch_paths.join("\n"),
    exclusions_text: "/a\n/b",
    feed_url_text: "",
    public_key_text: "k",
  });
});

test.each([
  [false, null, "DEMO"],
  [true, null, "MONITOR UNAVAILABLE"],
  [true, { ...PREVIEW_PREFERENCES, supervisor_running: false }, "MONITOR UNAVAILABLE"],
  [true, { ...PREVIEW_PREFERENCES, supervisor_running: true }, "MONITOR RUNNING"],
])("monitor tag: in shell %s %#", (in_shell, preferences, tag) => {
  expect(monitor_tag_text(in_shell, preferences)).toBe(tag);
});

test.each([
  [null, null],
  [0, null],
  [1, "1 restart attempts this session."],
  [12345, "12345 restart attempts this session."],
])("restart line for %s", (count, line) => {
  const preferences = count === null ? null : { ...PREVIEW_PREFERENCES, restart_count: count };
  expect(restart_line(preferences)).toBe(line);
});
