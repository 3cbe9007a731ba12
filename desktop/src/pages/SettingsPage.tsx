import { BackgroundPreferencesPanel } from "../components/BackgroundPreferencesPanel";
import { SettingsForm } from "../components/SettingsForm";
import type { Action, Config } from "../types";

export interface SettingsPageProps {
  /** The status's `config`, or null while no status is held (the form is then not drawn). */
  config: Config | null;
  run_action: (action: Action) => void;
  /** `busy` or `offline`. */
  busy: boolean;
  theme: string;
  set_theme: (theme: string) => void;
  in_desktop_shell: boolean;
}

/** The desktop preferences always; the service configuration while a status is held. */
export function SettingsPage({ config, run_action, busy, theme, set_theme, in_desktop_shell }: SettingsPageProps) {
  return (
    <>
      <BackgroundPreferencesPanel in_desktop_shell={in_desktop_shell} />
      {config && <SettingsForm config={config} act={run_action} busy={busy} theme={theme} set_theme={set_theme} />}
    </>
  );
}
