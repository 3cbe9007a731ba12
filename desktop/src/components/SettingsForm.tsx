import type { Action, Config } from "../types";

export interface SettingsFormProps {
  /** Taken once, when the form is created; later statuses do not refill it. */
  config: Config;
  act: (action: Action) => void;
  busy: boolean;
  theme: string;
  set_theme: (theme: string) => void;
}

// Form body not drawn yet: protection preferences, schedules and signatures, whitelist and
// appearance, and the save row.
export function SettingsForm(_props: SettingsFormProps) {
  return <form className="settings-form" onSubmit={(event) => event.preventDefault()} />;
}
