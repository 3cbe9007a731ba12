// The service configuration editor: protection, schedules and signatures, allowed hashes, theme.
import { ArrowDownToLine, Check, Clock3, Settings2, ShieldCheck, Undo2, X } from "lucide-react";
import { useState, type FormEvent, type ReactNode } from "react";
import type { ActionResult } from "../app_state";
import {
  file_size_text,
  FILE_SIZE_CHOICES,
  SCAN_SCHEDULE_CHOICES,
  schedule_shown,
  schedule_stored,
  schedule_text,
  shown_fields,
  UPDATE_SCHEDULE_CHOICES,
  with_saved_choices,
  type Choice,
  type FormFields,
} from "../rules/settings_rules";
import type { SettingsEdits } from "../settings_draft";
import type { Action, Config } from "../types";
import { visible_string } from "../rules/visible_text";
import { ShownText } from "./PathText";
import { ToggleSwitch } from "./ToggleSwitch";

export interface SettingsFormProps {
  /**
   * The live configuration. A field the user has not changed shows it and is saved as it
   * stands, so a change made elsewhere while the form is open (the tray) shows and survives.
   */
  config: Config;
  /** Carries out an action ("Check signed feed"); the page shows a failure. */
  act: (action: Action) => Promise<ActionResult>;
  /**
   * The user's changes over `config` and their save, held by the page's shared state: the
   * changes of a Save that was not sent outlast the form.
   */
  settings: SettingsEdits;
  /** `busy` or `offline`: disables "Save preferences" and "Check signed feed" only. */
  busy: boolean;
  theme: string;
  set_theme: (theme: string) => void;
}

const FEED_PLACEHOLDER = "https://updates.example.org/quenvor/signatures.signed.json";

function SettingRow({ title, text, control }: { title: string; text: string; control: ReactNode }) {
  return (
    <div className="setting-row">
      <div>
        <h4>{title}</h4>
        <p>{text}</p>
      </div>
      {control}
    </div>
  );
}

function ChoiceSelect({ value, choices, on_choice }: {
  value: number;
  choices: readonly Choice[];
  on_choice: (value: number) => void;
}) {
  return (
    <select value={String(value)} onChange={(event) => on_choice(Number(event.target.value))}>
      {choices.map((choice) => (
        <option key={choice.value} value={String(choice.value)}>
          {choice.text}
        </option>
      ))}
    </select>
  );
}

/** The service configuration editor. Saves through `settings`; the service alone validates. */
export function SettingsForm({ config, act, settings, busy, theme, set_theme }: SettingsFormProps) {
  const shown = shown_fields(config, settings.edits);
  // The selects offer the received, the live and the shown values too, so one set through the
  // API shows as itself (and stays choosable after picking another) instead of as a choice it is not.
  const [received] = useState(config);
  // (A schedule's null, no schedule, is the choice 0.)
  const offered = (key: "max_file_bytes" | "scan_interval_hours" | "update_interval_hours") =>
    [received[key], config[key], shown[key]].map((value) => value ?? 0);
  const choices = {
    file_size: with_saved_choices(FILE_SIZE_CHOICES, offered("max_file_bytes"), file_size_text),
    scan_schedule: with_saved_choices(SCAN_SCHEDULE_CHOICES, offered("scan_interval_hours"), schedule_text),
    update_schedule: with_saved_choices(UPDATE_SCHEDULE_CHOICES, offered("update_interval_hours"), schedule_text),
  };

  // (A change made while a save is unsettled stays the user's, even where it matches the live
  // configuration as it was before the save.)
  const edit = <K extends keyof FormFields>(key: K, value: FormFields[K]) => settings.edit(config, key, value);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!busy) void settings.save();
  };

  return (
    <form className="settings-form" onSubmit={submit}>
      <section className="panel settings-panel">
        <div className="panel-heading">
          <h3>Protection preferences</h3>
          <ShieldCheck size={18} />
        </div>
        <SettingRow
          title="File monitoring"
          text="Watch selected folders for created and modified files."
          control={
            <ToggleSwitch
              label="File monitoring"
              checked={shown.protection_enabled}
              on_change={(on) => edit("protection_enabled", on)}
            />
          }
        />
        <SettingRow
          title="Heuristic analysis"
          text="Review signals for suspicious script combinations. No automatic deletion."
          control={
            <ToggleSwitch
              label="Heuristic analysis"
              checked={shown.heuristics_enabled}
              on_change={(on) => edit("heuristics_enabled", on)}
            />
          }
        />
        <SettingRow
          title="Cloud lookup"
          text="Local scanning only. No cloud provider is included in this release."
          control={<span className="subtle-tag">OFF · LOCAL ONLY</span>}
        />
        <label>
          Monitored folders
          <small>One existing absolute path per line</small>
          <textarea
            rows={3}
            value={shown.watch_paths_text}
            onChange={(event) => edit("watch_paths_text", event.target.value)}
          />
        </label>
        <label>
          Excluded folders or files
          <small>Exclusions reduce scan coverage</small>
          <textarea
            rows={3}
            value={shown.exclusions_text}
            onChange={(event) => edit("exclusions_text", event.target.value)}
          />
        </label>
        <label>
          Maximum file size
          <ChoiceSelect
            value={shown.max_file_bytes}
            choices={choices.file_size}
            on_choice={(bytes) => edit("max_file_bytes", bytes)}
          />
        </label>
      </section>
      <section className="panel settings-panel">
        <div className="panel-heading">
          <h3>Schedules &amp; signatures</h3>
          <Clock3 size={18} />
        </div>
        <label>
          Quick scan schedule
          <ChoiceSelect
            value={schedule_shown(shown.scan_interval_hours)}
            choices={choices.scan_schedule}
            on_choice={(hours) => edit("scan_interval_hours", schedule_stored(hours))}
          />
        </label>
        <label>
          Signed update feed{" "}
          <input
            type="url"
            value={shown.feed_url_text}
            placeholder={FEED_PLACEHOLDER}
            onChange={(event) => edit("feed_url_text", event.target.value)}
          />
        </label>
        <label>
          Trusted Ed25519 public key{" "}
          <input
            type="text"
            value={shown.public_key_text}
            placeholder="64 lowercase hexadecimal characters"
            spellCheck={false}
            onChange={(event) => edit("public_key_text", event.target.value)}
          />
        </label>
        <label>
          Update schedule
          <ChoiceSelect
            value={schedule_shown(shown.update_interval_hours)}
            choices={choices.update_schedule}
            on_choice={(hours) => edit("update_interval_hours", schedule_stored(hours))}
          />
        </label>
        <button
          type="button"
          className="button secondary"
          disabled={busy || !config.update_manifest_url}
          onClick={() => act({ action: "update_signatures" })}
        >
          <ArrowDownToLine size={16} /> Check signed feed
        </button>
        <p className="muted-copy">
          Save feed settings before checking. Update checks disclose your IP address to your chosen host; file hashes
          and contents are never sent.
        </p>
      </section>
      <section className="panel settings-panel">
        <div className="panel-heading">
          <h3>Whitelist &amp; appearance</h3>
          <Settings2 size={18} />
        </div>
        {shown.allowed_hashes.length > 0 ? (
          shown.allowed_hashes.map((hash, index) => (
            <div className="whitelist-item" key={`${hash}:${index}`}>
              <code>
                <ShownText text={hash} />
              </code>
              <button
                type="button"
                className="icon-button"
                aria-label={`Remove allowed hash ${visible_string(hash)}`}
                onClick={() => settings.remove_hash(hash)}
              >
                <X size={16} />
              </button>
            </div>
          ))
        ) : (
          <p className="muted-copy">No hashes allowed. You can whitelist an exact hash from a detection report.</p>
        )}
        <SettingRow
          title="Light appearance"
          text="Same calm interface, a brighter canvas."
          control={
            <ToggleSwitch
              label="Light appearance"
              checked={theme === "light"}
              on_change={(on) => set_theme(on ? "light" : "dark")}
            />
          }
        />
      </section>
      {settings.kept && (
        // The changes of a Save that was not sent stay until they are saved or discarded; not
        // while a save that takes them is on its way.
        <div className="unsaved-changes">
          <p>
            Your changes in this form have not been saved. They stay here until you save them, or select Discard
            changes to see the settings the service holds now.
          </p>
          <button type="button" className="button secondary" disabled={settings.sending} onClick={settings.discard}>
            <Undo2 size={16} /> Discard changes
          </button>
        </div>
      )}
      <div className="settings-actions">
        <p>Settings and history are stored on this device.</p>
        <button type="submit" className="button primary" disabled={busy}>
          <Check size={16} /> Save preferences
        </button>
      </div>
    </form>
  );
}
