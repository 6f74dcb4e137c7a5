import './switch.css';

export interface SwitchProps {
  checked: boolean;
  disabled?: boolean;
  /** The switch's name for assistive technology, when no visible label names it. */
  label?: string;
  onChange: (checked: boolean) => void;
}

/** An on/off switch: a checkbox styled as a sliding toggle, so keyboard and labels work as usual. */
export function Switch({ checked, disabled, label, onChange }: SwitchProps) {
  return (
    <input
      type="checkbox"
      role="switch"
      class="switch"
      checked={checked}
      disabled={disabled}
      aria-label={label}
      onChange={(event) => {
        const input = event.currentTarget;
        const wanted = input.checked;
        // The shown state is the caller's to decide (a refused permission keeps it off).
        input.checked = checked;
        onChange(wanted);
      }}
    />
  );
}
