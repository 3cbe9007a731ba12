// The page's own order of its status reads and actions: a number that grows with every call.
// Each status read takes one when its request goes out, so the page can tell a status read after
// an action was carried out (which shows the action's effect) from one that was already on its
// way (which may not).

let last = 0;

/** The next moment; every call returns a larger number than the one before. */
export function next_moment(): number {
  last += 1;
  return last;
}
