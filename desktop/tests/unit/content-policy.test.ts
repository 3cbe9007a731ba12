import { expect, test } from "vitest";
import { CONTENT_SECURITY_POLICY, policy_with_script_hashes, script_hash_source } from "../../content-policy";

test("the production policy is the 216-character text, directive by directive", () => {
  expect(CONTENT_SECURITY_POLICY).toHaveLength(216);
  expect(CONTENT_SECURITY_POLICY.split("; ")).toEqual([
    "default-src 'self'",
    "img-src 'self' asset: http://asset.localhost data:",
    "style-src 'self' 'unsafe-inline'",
    "script-src 'self'",
    "connect-src ipc: http://ipc.localhost",
    "object-src 'none'",
    "base-uri 'self'",
    "frame-src 'none'",
  ]);
});

test("script hashes are 53-character sources added to script-src", () => {
  const hash = script_hash_source(new TextEncoder().encode("abc"));
  expect(hash).toBe("'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  expect(hash).toHaveLength(53);
  expect(policy_with_script_hashes([hash])).toContain(`; script-src 'self' ${hash}; connect-src`);
  expect(policy_with_script_hashes([])).toBe(CONTENT_SECURITY_POLICY);
});
