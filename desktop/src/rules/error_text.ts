// The text of a rejection, as the page shows it.

/** Hosts reject with a plain string; anything else is turned into one. */
export function error_text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
