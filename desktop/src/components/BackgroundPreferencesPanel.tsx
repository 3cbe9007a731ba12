// The desktop program's own preferences, its test notification and the restart monitor's state.
import { Bell, Power } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { use_page_host } from "../host/page_host";
import { error_text } from "../rules/error_text";
import { monitor_tag_text, restart_line } from "../rules/settings_rules";
import type { DesktopPreferences, PreferenceChange } from "../types";
import { ShownText } from "./PathText";
import { ToggleSwitch } from "./ToggleSwitch";

const TEST_NOTICE =
  "Notification request sent. If it does not appear, check your operating system\u2019s notification settings.";

/**
 * It talks to the desktop program through the page's host and keeps its state to itself; it
 * needs no service status. In the preview it starts from the sample's preferences.
 */
export function BackgroundPreferencesPanel() {
  const host = use_page_host();
  const { in_desktop_shell } = host;
  const [preferences, set_preferences] = useState<DesktopPreferences | null>(() => host.starting_preferences());
  const [panel_busy, set_panel_busy] = useState(false);
  const [panel_error, set_panel_error] = useState("");
  const [load_error, set_load_error] = useState("");
  const [panel_notice, set_panel_notice] = useState("");
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // While the panel lives (inside the shell: at once, then 2000 ms after every answer).
  useEffect(
    () =>
      host.watch_preferences(
        (reply) => {
          set_preferences(reply);
          set_load_error("");
        },
        set_load_error,
      ),
    [host],
  );

  // A change or a test: busy while it runs, the lines cleared first, a failure's text shown.
  const panel_step = async (work: () => Promise<void>) => {
    set_panel_busy(true);
    set_panel_error("");
    set_panel_notice("");
    try {
      await work();
    } catch (reason) {
      if (alive.current) set_panel_error(error_text(reason));
    } finally {
      if (alive.current) set_panel_busy(false);
    }
  };

  // The host answers with the preferences after the change (in the preview it only simulates
  // the switch, and says so).
  const change_preference = (current: DesktopPreferences, setting: PreferenceChange["setting"], enabled: boolean) =>
    panel_step(async () => {
      const outcome = await host.change_preference({ setting, enabled }, current);
      if (!alive.current) return;
      set_preferences(outcome.preferences);
      if (outcome.notice !== "") set_panel_notice(outcome.notice);
    });

  const send_test_notification = () =>
    panel_step(async () => {
      await host.test_notification();
      if (alive.current) set_panel_notice(TEST_NOTICE);
    });

  const restarts = restart_line(preferences);
  const alert_text = panel_error || load_error;
  const notification_error = preferences?.last_notification_error;
  return (
    <section className="panel settings-panel desktop-preferences" aria-label="Background protection preferences">
      <div className="panel-heading">
        <h3>Background protection &amp; alerts</h3>
        <Bell size={18} />
      </div>
      <div className="setting-row">
        <div>
          <h4>Threat notifications</h4>
          <p>Show native alerts for new findings, including while Quenvor is in the tray.</p>
        </div>
        <ToggleSwitch
          label="Threat notifications"
          checked={preferences?.notifications_enabled === true}
          disabled={panel_busy || preferences === null}
          on_change={() => preferences && void change_preference(preferences, "notifications", !preferences.notifications_enabled)}
        />
      </div>
      <button
        type="button"
        className="button secondary"
        disabled={!in_desktop_shell || panel_busy || preferences?.notifications_enabled !== true}
        onClick={() => void send_test_notification()}
      >
        <Bell size={16} /> Send test notification
      </button>
      <div className="setting-row">
        <div>
          <h4>Start at login</h4>
          <p>Start Quenvor quietly in the tray when you sign in. Applies to your account only.</p>
        </div>
        <ToggleSwitch
          label="Start at login"
          checked={preferences?.start_at_login === true}
          disabled={panel_busy || preferences?.startup_available !== true}
          on_change={() => preferences && void change_preference(preferences, "start_at_login", !preferences.start_at_login)}
        />
      </div>
      {!in_desktop_shell && (
        <p className="muted-copy">Install the desktop app to configure login startup and send native notifications.</p>
      )}
      {in_desktop_shell && preferences !== null && !preferences.startup_available && (
        <p className="muted-copy">Login startup is available in installed release builds using normal application state.</p>
      )}
      <div className="setting-row">
        <div>
          <h4>Automatic service recovery</h4>
          <p>The separate restart monitor recovers a crashed scanner, including after the desktop exits.</p>
        </div>
        <span className="subtle-tag">
          <Power size={12} /> {monitor_tag_text(in_desktop_shell, preferences)}
        </span>
      </div>
      {restarts !== null && <p className="muted-copy">{restarts}</p>}
      <p className="muted-copy">
        Full file paths are omitted from system alerts. Focus modes and operating system settings can suppress
        popups. Explicitly quitting the desktop stops notifications; scanning and recovery continue.
      </p>
      {alert_text !== "" && (
        <p role="alert" className="danger">
          <ShownText text={alert_text} />
        </p>
      )}
      {notification_error ? (
        <p role="alert" className="danger">
          <ShownText text={notification_error} />
        </p>
      ) : null}
      {panel_notice !== "" && <p role="status">{panel_notice}</p>}
    </section>
  );
}
