// The page's periodic reads: one request at a time, the next one a fixed pause after each
// answer (not at a fixed rate), so a slow desktop program slows the loop instead of piling up
// requests.

/**
 * Calls `read` at once and again `pause_ms` after every answer, handing each answer to
 * `on_success` or `on_failure`. The returned function stops the loop: it cancels the pending
 * pause, and an answer that arrives after it changes nothing and starts no further read.
 */
export function start_read_loop<T>(
  read: () => Promise<T>,
  pause_ms: number,
  on_success: (reply: T) => void,
  on_failure: (reason: unknown) => void,
): () => void {
  let alive = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const step = async () => {
    try {
      const reply = await read();
      if (!alive) return;
      on_success(reply);
    } catch (reason) {
      if (!alive) return;
      on_failure(reason);
    }
    timer = setTimeout(step, pause_ms);
  };
  void step();
  return () => {
    alive = false;
    clearTimeout(timer);
  };
}
