// Texts from outside (file names, paths, the service's messages) may hold characters that are
// invisible or that act on the text around them: a right-to-left override (U+202E) makes
// "invoice_", U+202E, "gpj.sh" read as "invoice_hs.jpg"; a line break makes one name look like
// two lines; zero-width characters hide part of a name. Here a text is split into plain runs and
// markers, one per such character, so the page shows each one visibly instead of letting it act.
// Only what is drawn changes: actions keep sending the raw text. The native save dialog marks the
// same set in its title (desktop/native/src/shell/visible_text.cpp): change both together.

/** A run of ordinary text, or one hidden character to be shown as a marker. */
export type TextPart =
  | { kind: "text"; text: string }
  | { kind: "mark"; code_point: number; label: string; description: string };

// Names of the characters people are most likely to meet; the rest get their group's name.
const NAMES: ReadonlyMap<number, string> = new Map([
  [0x09, "tab"],
  [0x0a, "line feed"],
  [0x0d, "carriage return"],
  [0x1b, "escape"],
  [0x7f, "delete"],
  [0x85, "next line"],
  [0xad, "soft hyphen"],
  [0x061c, "Arabic letter mark"],
  [0x180e, "Mongolian vowel separator"],
  [0x200b, "zero width space"],
  [0x200e, "left-to-right mark"],
  [0x200f, "right-to-left mark"],
  [0x2028, "line separator"],
  [0x2029, "paragraph separator"],
  [0x202a, "left-to-right embedding"],
  [0x202b, "right-to-left embedding"],
  [0x202c, "pop directional formatting"],
  [0x202d, "left-to-right override"],
  [0x202e, "right-to-left override"],
  [0x2060, "word joiner"],
  [0x2066, "left-to-right isolate"],
  [0x2067, "right-to-left isolate"],
  [0x2068, "first strong isolate"],
  [0x2069, "pop directional isolate"],
  [0xfeff, "zero width no-break space"],
]);

/**
 * The group a code point belongs to when it must be shown as a marker, else null. The zero
 * width non-joiner and joiner (U+200C, U+200D) are not here: real scripts and emoji need them.
 */
function hidden_group(code_point: number): string | null {
  if (code_point <= 0x1f || (code_point >= 0x7f && code_point <= 0x9f)) return "control character";
  if (code_point === 0x2028 || code_point === 0x2029) return "line separator";
  if (
    code_point === 0x061c ||
    code_point === 0x200e ||
    code_point === 0x200f ||
    (code_point >= 0x202a && code_point <= 0x202e) ||
    (code_point >= 0x2066 && code_point <= 0x2069)
  ) {
    return "direction control";
  }
  if (code_point >= 0xe0000 && code_point <= 0xe007f) return "tag character";
  if (
    code_point === 0x00ad ||
    code_point === 0x180e ||
    code_point === 0x200b ||
    (code_point >= 0x2060 && code_point <= 0x206f) ||
    code_point === 0xfeff ||
    (code_point >= 0xfff9 && code_point <= 0xfffb)
  ) {
    return "invisible format character";
  }
  return null;
}

/** True when the code point is shown as a marker instead of itself. */
export function is_hidden_character(code_point: number): boolean {
  return hidden_group(code_point) !== null;
}

/** "U+202E": the code point in upper-case hexadecimal, at least four digits. */
export function code_point_label(code_point: number): string {
  return `U+${code_point.toString(16).toUpperCase().padStart(4, "0")}`;
}

/** Splits a text into plain runs and markers, in logical order; joining nothing is lost. */
export function visible_parts(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let run = "";
  for (const character of text) {
    const code_point = character.codePointAt(0)!;
    const group = hidden_group(code_point);
    if (group === null) {
      run += character;
      continue;
    }
    if (run !== "") parts.push({ kind: "text", text: run });
    run = "";
    const label = code_point_label(code_point);
    const name = NAMES.get(code_point) ?? group;
    const description = `Hidden character ${label} (${name}), shown here and not applied`;
    parts.push({ kind: "mark", code_point, label, description });
  }
  if (run !== "") parts.push({ kind: "text", text: run });
  return parts;
}

/**
 * The same as one string, each marker written as ⟨U+202E⟩: for places that take only a string
 * (an accessible label).
 */
export function visible_string(text: string): string {
  return visible_parts(text)
    .map((part) => (part.kind === "text" ? part.text : `\u27e8${part.label}\u27e9`))
    .join("");
}
