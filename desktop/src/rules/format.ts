// Formatting shared by the pages. Dates and grouped numbers follow the web view's locale and
// time zone; the optional arguments exist so that tests can pin them.

const date_formats = new Map<string, Intl.DateTimeFormat>();

/**
 * "No scans yet" for a missing or empty timestamp; otherwise month (short name), day, and hour
 * and minute with two digits each. A text that is no valid time is shown as it came, so one bad
 * record cannot break the page.
 */
export function format_date(
  timestamp: string | null | undefined,
  locale?: string,
  time_zone?: string,
): string {
  if (!timestamp) return "No scans yet";
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  const key = `${locale ?? ""}|${time_zone ?? ""}`;
  let format = date_formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, {
      month: "short",
      day: "numeric",
      hour: "2-digit",
      minute: "2-digit",
      timeZone: time_zone,
    });
    date_formats.set(key, format);
  }
  return format.format(date);
}

/** The number with the locale's digit grouping. */
export function format_count(value: number, locale?: string): string {
  return value.toLocaleString(locale);
}

/** Bytes as mebibytes with exactly one decimal and a point: 8391923 -> "8.0 MB". */
export function format_megabytes(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}
