// An on/off switch, drawn from its input alone.
export interface ToggleSwitchProps {
  checked: boolean;
  label: string;
  disabled?: boolean;
  /** Called with the opposite of `checked`; the switch holds no state of its own. */
  on_change: (checked: boolean) => void;
}

export function ToggleSwitch({ checked, label, disabled = false, on_change }: ToggleSwitchProps) {
  return (
    <button
      type="button"
      className={checked ? "toggle on" : "toggle"}
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => on_change(!checked)}
    >
      <span />
    </button>
  );
}
