// The content-security policy that the desktop shell sends with every HTML page it serves, and
// the way it adds the hashes of the embedded script files. The preview server of the tests sends
// the same header, so a page that breaks the policy fails there first.
import { createHash } from "node:crypto";

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc: http://ipc.localhost; " +
  "object-src 'none'; base-uri 'self'; frame-src 'none'";

/** The hash source of one script file: 'sha256-<standard Base64 with padding>'. */
export function script_hash_source(bytes: Uint8Array): string {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

/** The policy with the given hash sources appended to its script-src directive. */
export function policy_with_script_hashes(hashes: readonly string[]): string {
  if (hashes.length === 0) return CONTENT_SECURITY_POLICY;
  return CONTENT_SECURITY_POLICY.replace("script-src 'self'", `script-src 'self' ${hashes.join(" ")}`);
}
