import { X } from "lucide-react";
import type { Ref } from "react";
import type { Threat } from "../types";

export interface DetectionReportDialogProps {
  /** The shell opens the dialog as a modal through this handle whenever a new threat is set. */
  ref: Ref<HTMLDialogElement>;
  threat: Threat | null;
  /** Called when the dialog closes, however it closes (button, Escape). */
  on_close: () => void;
}

// Report body not drawn yet: the four term and value pairs, one block per finding and the
// closing note.
export function DetectionReportDialog({ ref, threat, on_close }: DetectionReportDialogProps) {
  return (
    <dialog ref={ref} className="threat-dialog" onClose={on_close}>
      {threat && (
        <div className="panel-heading">
          <h2>Detection report</h2>
          <button
            type="button"
            className="icon-button"
            aria-label="Close report"
            onClick={(event) => event.currentTarget.closest("dialog")?.close()}
          >
            <X />
          </button>
        </div>
      )}
    </dialog>
  );
}
