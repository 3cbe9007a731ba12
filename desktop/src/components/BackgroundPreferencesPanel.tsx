import { Bell } from "lucide-react";

export interface BackgroundPreferencesPanelProps {
  /** Outside the shell the panel starts from `PREVIEW_PREFERENCES` and calls no command. */
  in_desktop_shell: boolean;
}

// Panel body not drawn yet: the two preference switches, the test notification, the restart
// monitor and the panel's own alert and notice lines (commands through bridge.ts).
export function BackgroundPreferencesPanel(_props: BackgroundPreferencesPanelProps) {
  return (
    <section className="panel settings-panel desktop-preferences" aria-label="Background protection preferences">
      <div className="panel-heading">
        <h3>Background protection &amp; alerts</h3>
        <Bell size={18} />
      </div>
    </section>
  );
}
