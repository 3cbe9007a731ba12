import { describe, expect, test } from "vitest";
import { code_point_label, is_hidden_character, visible_parts, visible_string } from "../../../src/rules/visible_text";

// The parts as one string, each marker as [U+XXXX], to compare whole splits in one line.
const shown = (text: string) =>
  visible_parts(text)
    .map((part) => (part.kind === "text" ? part.text : `[${part.label}]`))
    .join("");

describe("visible_parts", () => {
  test.each([
    ["invoice_\u202egpj.sh", "invoice_[U+202E]gpj.sh"],
    ["photo\u2067\u202ecod.exe\u2069.txt", "photo[U+2067][U+202E]cod.exe[U+2069].txt"],
    ["two\nlines\r\n.txt", "two[U+000A]lines[U+000D][U+000A].txt"],
    ["a\u2028b\u2029c", "a[U+2028]b[U+2029]c"],
    ["\u202a\u202b\u202c\u202d\u2066\u2068\u200e\u200f\u061c", "[U+202A][U+202B][U+202C][U+202D][U+2066][U+2068][U+200E][U+200F][U+061C]"],
    ["\u0000\u0009\u001b\u001f\u007f", "[U+0000][U+0009][U+001B][U+001F][U+007F]"],
    ["\u0080\u0085\u009f", "[U+0080][U+0085][U+009F]"],
    ["in\u200bvisible\u2060\u2064\ufeff", "in[U+200B]visible[U+2060][U+2064][U+FEFF]"],
    ["\u206a\u206f\ufff9\ufffb\u00ad\u180e", "[U+206A][U+206F][U+FFF9][U+FFFB][U+00AD][U+180E]"],
    ["tag\u{e0001}\u{e0041}\u{e007f}", "tag[U+E0001][U+E0041][U+E007F]"],
    // Kept as they are: joiners that real scripts and emoji need, ordinary letters of any
    // direction, spaces, emoji, and the look-alikes of a marker written as plain text.
    ["\u0915\u094d\u200d\u0937 \u0646\u0645\u200c\u06cc", "\u0915\u094d\u200d\u0937 \u0646\u0645\u200c\u06cc"],
    ["\ud83d\udc69\u200d\ud83d\udcbb \u05e9\u05dc\u05d5\u05dd.txt", "\ud83d\udc69\u200d\ud83d\udcbb \u05e9\u05dc\u05d5\u05dd.txt"],
    ["\u00a0\u00e9\u00ff\u2000\ufffc\ufffd", "\u00a0\u00e9\u00ff\u2000\ufffc\ufffd"],
    ["name\u27e8U+202E\u27e9\u240a.txt", "name\u27e8U+202E\u27e9\u240a.txt"],
    ["", ""],
  ])("%j", (text, expected) => {
    expect(shown(text)).toBe(expected);
  });

  test("plain runs stay whole, markers are one part each, in logical order", () => {
    expect(visible_parts("ab\u202e\u202ecd")).toEqual([
      { kind: "text", text: "ab" },
      expect.objectContaining({ kind: "mark", code_point: 0x202e, label: "U+202E" }),
      expect.objectContaining({ kind: "mark", code_point: 0x202e, label: "U+202E" }),
      { kind: "text", text: "cd" },
    ]);
    expect(visible_parts("plain.txt")).toEqual([{ kind: "text", text: "plain.txt" }]);
  });

  test("a marker describes its character by code and name", () => {
    const [mark] = visible_parts("\u202e");
    expect(mark).toMatchObject({ description: "Hidden character U+202E (right-to-left override), shown here and not applied" });
    expect(visible_parts("\u0001")[0]).toMatchObject({ description: expect.stringContaining("U+0001 (control character)") });
    expect(visible_parts("\u{e0041}")[0]).toMatchObject({ description: expect.stringContaining("(tag character)") });
  });
});

test("the edges of each range", () => {
  const hidden = [0x00, 0x1f, 0x7f, 0x80, 0x9f, 0xad, 0x61c, 0x180e, 0x200b, 0x200e, 0x200f, 0x2028, 0x2029, 0x202a, 0x202e,
    0x2060, 0x206f, 0xfeff, 0xfff9, 0xfffb, 0xe0000, 0xe007f];
  const shown_as_is = [0x20, 0x7e, 0xa0, 0xac, 0xae, 0x61b, 0x200a, 0x200c, 0x200d, 0x2027, 0x202f, 0x205f, 0x2070, 0xfefe,
    0xfff8, 0xfffc, 0xdffff, 0xe0080, 0x1f600];
  expect(hidden.filter((cp) => !is_hidden_character(cp)).map(code_point_label)).toEqual([]);
  expect(shown_as_is.filter(is_hidden_character).map(code_point_label)).toEqual([]);
});

test("visible_string writes each marker between angle brackets for places that take one string", () => {
  expect(visible_string("ab\u202ecd\n")).toBe("ab\u27e8U+202E\u27e9cd\u27e8U+000A\u27e9");
  expect(visible_string("a".repeat(64))).toBe("a".repeat(64));
});
