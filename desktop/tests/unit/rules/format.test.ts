import { describe, expect, test } from "vitest";
import { format_count, format_date, format_megabytes } from "../../../src/rules/format";

describe("format_date", () => {
  test.each([
    [null, "No scans yet"],
    [undefined, "No scans yet"],
    ["", "No scans yet"],
    ["2026-05-03T14:15:00.000Z", "May 3, 02:15 PM"],
    ["2026-12-31T23:59:59Z", "Dec 31, 11:59 PM"],
    ["2026-01-09T00:05:00Z", "Jan 9, 12:05 AM"],
    // Not a time: shown as it came instead of breaking the page.
    ["not a time", "not a time"],
  ])("%s -> %s (en-US, UTC)", (input, shown) => {
    expect(format_date(input, "en-US", "UTC")).toBe(shown);
  });

  test("follows the time zone", () => {
    expect(format_date("2026-05-03T23:30:00Z", "en-US", "Asia/Tokyo")).toBe("May 4, 08:30 AM");
  });
});

describe("format_count", () => {
  test.each([
    [0, "en-US", "0"],
    [999, "en-US", "999"],
    [18429, "en-US", "18,429"],
    [128492, "en-US", "128,492"],
    [1234567, "de-DE", "1.234.567"],
  ])("%d in %s -> %s", (value, locale, shown) => {
    expect(format_count(value, locale)).toBe(shown);
  });
});

describe("format_megabytes", () => {
  test.each([
    [0, "0.0 MB"],
    [912829, "0.9 MB"],
    [1572864, "1.5 MB"],
    [8391923, "8.0 MB"],
    [1048576 * 1024, "1024.0 MB"],
  ])("%d bytes -> %s", (bytes, shown) => {
    expect(format_megabytes(bytes)).toBe(shown);
  });
});
