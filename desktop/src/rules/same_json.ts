// Whether two parsed JSON values are alike: the same numbers, texts, booleans and nulls, arrays
// of alike values in the same order, and objects with alike values under the same keys (in any
// order). Walks both without building anything, so the status loop can tell an unchanged answer
// once a second without leaving garbage behind.
export function same_json(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  let keys = 0;
  for (const key in left) {
    if (!Object.hasOwn(left, key)) continue;
    if (!Object.hasOwn(right, key) || !same_json(left[key], right[key])) return false;
    ++keys;
  }
  for (const key in right) if (Object.hasOwn(right, key)) --keys;
  return keys === 0;
}
