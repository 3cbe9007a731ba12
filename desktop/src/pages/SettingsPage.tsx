// The Settings page: the desktop preferences, and the service configuration while a status is held.
import { use_app } from "../app_state";
import { BackgroundPreferencesPanel } from "../components/BackgroundPreferencesPanel";
import { SettingsForm } from "../components/SettingsForm";

export function SettingsPage() {
  const { status, run_action, save_config, busy, offline, theme, set_theme } = use_app();
  const config = status?.config ?? null;
  return (
    <>
      <BackgroundPreferencesPanel />
      {config && (
        <SettingsForm
          config={config}
          act={run_action}
          save={save_config}
          busy={busy || offline}
          theme={theme}
          set_theme={set_theme}
        />
      )}
    </>
  );
}
