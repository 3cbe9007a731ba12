import { resolve } from "node:path";

/** Where screenshots go: QUENVOR_ARTIFACTS_DIR, else desktop/test-artifacts. */
export function artifacts_dir(): string {
  return process.env.QUENVOR_ARTIFACTS_DIR ?? resolve(import.meta.dirname, "../../test-artifacts");
}
