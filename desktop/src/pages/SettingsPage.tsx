// The Settings page: the desktop preferences, and the service configuration while a status is held.
import { use_app } from "../app_state";
import { BackgroundPreferencesPanel } from "../components/BackgroundPreferencesPanel";
import { SettingsForm } from "../components/SettingsForm";
import { UnavailablePanel } from "../components/StatusUnavailable";
import { settings_note } from "../rules/unavailable_rules";

export function SettingsPage() {
  const { status, service_state, status_report, run_action, settings, busy, offline, theme, set_theme } = use_app();
  const config = status?.config ?? null;
  // While the service runs without giving its status, why its settings are missing or cannot be saved.
  const note = settings_note(service_state, status !== null);
  return (
    <>
      <BackgroundPreferencesPanel />
      {note && <UnavailablePanel word={note} report={status_report} />}
      {config && (
        <SettingsForm
          config={config}
          act={run_action}
          settings={settings}
          busy={busy || offline}
          theme={theme}
          set_theme={set_theme}
        />
      )}
    </>
  );
}
