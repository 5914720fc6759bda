// The smaller controls beside the primitives: chip, panel, switch, slider and key cap.
import { forwardRef, type ButtonHTMLAttributes, type HTMLAttributes, type ReactNode } from 'react';
import { classNames } from '../lib/classNames';

export interface ChipProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  active?: boolean;
}

export const Chip = forwardRef<HTMLButtonElement, ChipProps>(function Chip(
  { active = false, type = 'button', className, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-pressed={active}
      className={classNames(
        'inline-flex h-8 items-center gap-1.5 rounded-chip border px-3 text-[13px] font-medium',
        'transition-colors duration-150 outline-none focus-visible:ring-2 focus-visible:ring-accent/60',
        'disabled:cursor-not-allowed disabled:opacity-40',
        active ? 'border-accent text-ink' : 'border-line text-mute hover:text-ink',
        className,
      )}
      {...rest}
    />
  );
});

export interface PanelProps extends HTMLAttributes<HTMLDivElement> {
  variant?: 'solid' | 'glass';
  padding?: 'none' | 'sm' | 'md' | 'lg';
}

const panelPadding = { none: '', sm: 'p-3', md: 'p-4', lg: 'p-6' } as const;

export function Panel({ variant = 'solid', padding = 'md', className, ...rest }: PanelProps) {
  return (
    <div
      className={classNames(
        variant === 'glass' ? 'glass' : 'rounded-panel border border-line bg-ink/[0.03]',
        panelPadding[padding],
        className,
      )}
      {...rest}
    />
  );
}

export interface SwitchProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onChange'> {
  checked: boolean;
  label?: string;
  onChange?: (on: boolean) => void;
}

export function Switch({ checked, disabled, label, id, onChange, className, ...rest }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange?.(!checked)}
      className={classNames(
        'relative inline-flex h-6 w-10 shrink-0 items-center rounded-chip transition-colors duration-150',
        'outline-none focus-visible:ring-2 focus-visible:ring-accent/60 disabled:cursor-not-allowed disabled:opacity-40',
        checked ? 'bg-accent' : 'bg-line',
        className,
      )}
      {...rest}
    >
      <span
        aria-hidden="true"
        className={classNames(
          'absolute top-1 left-1 size-4 rounded-full shadow transition-transform duration-150',
          checked ? 'translate-x-4 bg-accent-ink' : 'translate-x-0 bg-ink',
        )}
      />
    </button>
  );
}

export interface SliderProps {
  value: number;
  min: number;
  max: number;
  step?: number;
  label?: string;
  display?: ReactNode;
  disabled?: boolean;
  id?: string;
  className?: string;
  onChange?: (value: number) => void;
}

export function Slider({ value, min, max, step = 1, label, display, disabled, id, className, onChange }: SliderProps) {
  const share = max > min ? Math.min(100, Math.max(0, ((value - min) / (max - min)) * 100)) : 0;
  const fill = `linear-gradient(to right, var(--accent) ${share}%, var(--line) ${share}%)`;
  return (
    <div className={classNames('flex items-center gap-3', className)}>
      <input
        type="range"
        id={id}
        className="orvek-range min-w-0 flex-1"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        aria-label={label}
        style={{ ['--range-fill' as string]: fill }}
        onChange={(e) => onChange?.(Number(e.target.value))}
      />
      {display !== undefined && <span className="w-12 shrink-0 text-right font-mono text-[12px] text-mute">{display}</span>}
    </div>
  );
}

export function KeyCap({ text, className }: { text: string; className?: string }) {
  return (
    <kbd
      className={classNames(
        'inline-flex h-6 items-center rounded-md border border-line bg-bg-2 px-1.5 font-mono text-[12px] text-ink',
        className,
      )}
    >
      {text}
    </kbd>
  );
}
