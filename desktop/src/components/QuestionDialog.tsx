// The yes/no question asked before an action that cannot be taken back. It is an in-page modal
// dialog: the shell grants no native message box, and the preview has none either.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";

export interface Question {
  /** Resolves true on "Yes"; false on "No", Escape, or when the asking component goes away. */
  ask: (text: string) => Promise<boolean>;
  /** The dialog element; the asking component places it in its own markup. */
  dialog: ReactNode;
}

/** `danger` draws "Yes" as a destructive button. */
export function use_question(danger = false): Question {
  const [text, set_text] = useState<string | null>(null);
  const ref = useRef<HTMLDialogElement>(null);
  const pending = useRef<((yes: boolean) => void) | null>(null);
  // The answer a button gave, read when the dialog closes; any other way of closing is a no.
  const said_yes = useRef(false);
  const text_id = useId();

  const settle = useCallback((yes: boolean) => {
    const answer = pending.current;
    pending.current = null;
    answer?.(yes);
  }, []);

  const ask = useCallback(
    (question: string) =>
      new Promise<boolean>((resolve) => {
        settle(false);
        pending.current = resolve;
        set_text(question);
      }),
    [settle],
  );

  useEffect(() => {
    const dialog = ref.current;
    if (text !== null && dialog && !dialog.open) {
      said_yes.current = false;
      dialog.showModal();
    }
  }, [text]);

  useEffect(() => () => settle(false), [settle]);

  const closed = () => {
    const yes = said_yes.current;
    said_yes.current = false;
    set_text(null);
    settle(yes);
  };

  const close_with = (yes: boolean) => {
    said_yes.current = yes;
    ref.current?.close();
  };

  const dialog = (
    <dialog ref={ref} className="question-dialog" aria-labelledby={text_id} onClose={closed}>
      {text !== null && (
        <>
          <p id={text_id}>{text}</p>
          <div className="record-actions">
            <button type="button" className="button secondary" onClick={() => close_with(false)}>
              No
            </button>
            <button
              type="button"
              className={danger ? "button danger-button" : "button primary"}
              onClick={() => close_with(true)}
            >
              Yes
            </button>
          </div>
        </>
      )}
    </dialog>
  );
  return { ask, dialog };
}
