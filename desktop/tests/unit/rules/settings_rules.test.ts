import { describe, expect, test } from "vitest";
import { build_demo_status, PREVIEW_PREFERENCES } from "../../../src/host/preview";
import {
  config_texts,
  config_to_save,
  file_size_text,
  FILE_SIZE_CHOICES,
  monitor_tag_text,
  restart_line,
  SCAN_SCHEDULE_CHOICES,
  schedule_shown,
  schedule_stored,
  schedule_text,
  split_lines,
  trimmed_or_null,
  UPDATE_SCHEDULE_CHOICES,
  with_saved_choice,
  without_hash,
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

describe("config_to_save", () => {
  test("unchanged texts give back the received configuration, key order included", () => {
    const received: Config = { ...config, watch_paths: ["/a", "/b"], update_manifest_url: "https://x.example/f.json", update_public_key: "k" };
    const saved = config_to_save(received, config_texts(received));
    expect(saved).toEqual(received);
    expect(Object.keys(saved)).toEqual(Object.keys(received));
  });

  test("the four text keys are replaced in place; everything else goes as edited", () => {
    const shuffled = JSON.parse(
      '{"cloud_lookup_enabled":true,"update_public_key":null,"allowed_hashes":["h"],"watch_paths":[],"protection_enabled":false,' +
        '"exclusions":["/x"],"max_file_bytes":5,"heuristics_enabled":false,"scan_interval_hours":null,"update_interval_hours":24,' +
        '"update_manifest_url":null}',
    ) as Config;
    const saved = config_to_save(shuffled, {
      watch_paths_text: " /home/me \n\n/srv\r",
      exclusions_text: "",
      feed_url_text: "   ",
      public_key_text: `  ${"ab".repeat(32)} `,
    });
    expect(Object.keys(saved)).toEqual(Object.keys(shuffled));
    expect(saved).toEqual({
      ...shuffled,
      watch_paths: ["/home/me", "/srv"],
      exclusions: [],
      update_manifest_url: null,
      update_public_key: "ab".repeat(32),
    });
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

test("without_hash drops every copy of the hash and keeps the rest in order", () => {
  expect(without_hash(["a", "b", "a", "c"], "a")).toEqual(["b", "c"]);
  expect(without_hash(["a"], "z")).toEqual(["a"]);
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
