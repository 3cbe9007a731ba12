// The Settings form's changes, held in the state every page shares rather than in the form, which
// goes when the page is left: the changes of a Save that was not sent stay for the next visit (see
// `SettingsDraft`). The form shows and edits them and saves them through `save_config`.
import { useLayoutEffect, useReducer, useRef } from "react";
import type { SaveResult } from "./app_state";
import {
  config_to_save,
  next_draft,
  NO_DRAFT,
  NO_EDITS,
  with_field,
  with_removed_hash,
  type FormEdits,
  type FormFields,
} from "./rules/settings_rules";
import type { Config } from "./types";

/** What the Settings form works with. */
export interface SettingsEdits {
  /** The user's changes over the live configuration. */
  edits: FormEdits;
  /** They are the changes of a Save that was not sent: kept until a save is sent or none is left. */
  kept: boolean;
  /** A save is on its way and whether it goes is not known yet: its changes cannot be discarded. */
  sending: boolean;
  /** The user set a field; `live` is the configuration the form shows it over. */
  edit: <K extends keyof FormFields>(live: Config, key: K, value: FormFields[K]) => void;
  /** The user removed an allowed hash (every copy of it). */
  remove_hash: (hash: string) => void;
  /** Saves the changes over the live configuration, read afresh just before it is sent. */
  save: () => Promise<void>;
  /** Drops every change: the form shows the service's settings again. Nothing while `sending`. */
  discard: () => void;
}

/**
 * The draft over `save_config`; `opened` and `left` are told when the Settings page is opened and
 * left (changes that are not kept go with the page).
 */
export function use_settings_draft(save_config: (edit: (live: Config) => Config) => Promise<SaveResult>): {
  settings: SettingsEdits;
  opened: () => void;
  left: () => void;
} {
  const [draft, change] = useReducer(next_draft, NO_DRAFT);
  // The changes as they stand when a save is built, after its live configuration has been read.
  const latest = useRef(draft.edits);
  useLayoutEffect(() => {
    latest.current = draft.edits;
  }, [draft.edits]);

  const save = async () => {
    change({ kind: "save_begun" });
    let sent = NO_EDITS;
    const result = await save_config((live) => {
      sent = latest.current;
      return config_to_save(live, sent);
    });
    // Its settings could not be read, or it never reached the service: kept for the next Save.
    if ("not_sent" in result) return change({ kind: "save_ended", end: "not_sent" });
    // Refused: the user's values stay, to be corrected and saved again.
    if (!result.carried_out) return change({ kind: "save_ended", end: "failed" });
    // Accepted, or not answered in time (the service may still apply it): the user's values stay
    // until a status read after the save shows what the service holds; from then on those fields
    // follow the service again (a save applied a little later shows with the status after it).
    change({ kind: "save_ended", end: "sent" });
    const fresh = await result.fresh_status;
    change({ kind: "save_settled", sent, live: fresh.config });
  };

  return {
    settings: {
      edits: draft.edits,
      kept: draft.kept,
      sending: draft.sending,
      edit: (live, key, value) =>
        change({ kind: "edited", edit: (edits, saving) => with_field(live, edits, key, value, saving) }),
      remove_hash: (hash) => change({ kind: "edited", edit: (edits) => with_removed_hash(edits, hash) }),
      save,
      discard: () => change({ kind: "discarded" }),
    },
    opened: () => change({ kind: "opened" }),
    left: () => change({ kind: "left" }),
  };
}
