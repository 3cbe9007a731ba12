// The service configuration editor: protection, schedules and signatures, allowed hashes, theme.
import { ArrowDownToLine, Check, Clock3, Settings2, ShieldCheck, X } from "lucide-react";
import { useState, type FormEvent, type ReactNode } from "react";
import {
  config_texts,
  config_to_save,
  file_size_text,
  FILE_SIZE_CHOICES,
  SCAN_SCHEDULE_CHOICES,
  schedule_shown,
  schedule_stored,
  schedule_text,
  UPDATE_SCHEDULE_CHOICES,
  with_saved_choice,
  without_hash,
  type Choice,
  type ConfigTexts,
} from "../rules/settings_rules";
import type { Action, Config } from "../types";
import { visible_string } from "../rules/visible_text";
import { ShownText } from "./PathText";
import { ToggleSwitch } from "./ToggleSwitch";

export interface SettingsFormProps {
  /** The live configuration. The form copies it once, when it is created; later statuses do not refill it. */
  config: Config;
  act: (action: Action) => void;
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

/** The service configuration editor. Saves through `act`; the service alone validates. */
export function SettingsForm({ config, act, busy, theme, set_theme }: SettingsFormProps) {
  const [edited, set_edited] = useState<Config>(config);
  const [texts, set_texts] = useState<ConfigTexts>(() => config_texts(config));
  // The selects offer the received values too, so one set through the API shows as itself (and
  // stays choosable after picking another) instead of as a choice it is not.
  const [choices] = useState(() => ({
    file_size: with_saved_choice(FILE_SIZE_CHOICES, config.max_file_bytes, file_size_text),
    scan_schedule: with_saved_choice(SCAN_SCHEDULE_CHOICES, schedule_shown(config.scan_interval_hours), schedule_text),
    update_schedule: with_saved_choice(UPDATE_SCHEDULE_CHOICES, schedule_shown(config.update_interval_hours), schedule_text),
  }));

  const edit = <K extends keyof Config>(key: K, value: Config[K]) => set_edited((current) => ({ ...current, [key]: value }));
  const edit_text = (key: keyof ConfigTexts, value: string) => set_texts((current) => ({ ...current, [key]: value }));

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (busy) return;
    act({ action: "save_config", config: config_to_save(edited, texts) });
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
              checked={edited.protection_enabled}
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
              checked={edited.heuristics_enabled}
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
            value={texts.watch_paths_text}
            onChange={(event) => edit_text("watch_paths_text", event.target.value)}
          />
        </label>
        <label>
          Excluded folders or files
          <small>Exclusions reduce scan coverage</small>
          <textarea
            rows={3}
            value={texts.exclusions_text}
            onChange={(event) => edit_text("exclusions_text", event.target.value)}
          />
        </label>
        <label>
          Maximum file size
          <ChoiceSelect
            value={edited.max_file_bytes}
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
            value={schedule_shown(edited.scan_interval_hours)}
            choices={choices.scan_schedule}
            on_choice={(hours) => edit("scan_interval_hours", schedule_stored(hours))}
          />
        </label>
        <label>
          Signed update feed{" "}
          <input
            type="url"
            value={texts.feed_url_text}
            placeholder={FEED_PLACEHOLDER}
            onChange={(event) => edit_text("feed_url_text", event.target.value)}
          />
        </label>
        <label>
          Trusted Ed25519 public key{" "}
          <input
            type="text"
            value={texts.public_key_text}
            placeholder="64 lowercase hexadecimal characters"
            spellCheck={false}
            onChange={(event) => edit_text("public_key_text", event.target.value)}
          />
        </label>
        <label>
          Update schedule
          <ChoiceSelect
            value={schedule_shown(edited.update_interval_hours)}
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
        {edited.allowed_hashes.length > 0 ? (
          edited.allowed_hashes.map((hash, index) => (
            <div className="whitelist-item" key={`${hash}:${index}`}>
              <code>
                <ShownText text={hash} />
              </code>
              <button
                type="button"
                className="icon-button"
                aria-label={`Remove allowed hash ${visible_string(hash)}`}
                onClick={() => edit("allowed_hashes", without_hash(edited.allowed_hashes, hash))}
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
      <div className="settings-actions">
        <p>Settings and history are stored on this device.</p>
        <button type="submit" className="button primary" disabled={busy}>
          <Check size={16} /> Save preferences
        </button>
      </div>
    </form>
  );
}
