import { forwardRef, type ButtonHTMLAttributes } from 'react';
import { classNames } from '../lib/classNames';

export type ButtonVariant = 'primary' | 'ghost' | 'danger';
export type ButtonSize = 'sm' | 'md' | 'lg';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  pulse?: boolean;
}

const base =
  'inline-flex items-center justify-center gap-2 font-semibold tracking-tight select-none ' +
  'transition-[opacity,transform,background-color] duration-150 ' +
  'outline-none focus-visible:ring-2 focus-visible:ring-accent/60 ' +
  'disabled:opacity-40 disabled:cursor-not-allowed active:scale-[0.98]';

const variants: Record<ButtonVariant, string> = {
  primary: 'bg-accent text-accent-ink hover:brightness-110',
  ghost: 'border border-line bg-transparent text-ink hover:bg-ink/6',
  danger: 'border border-error/40 bg-transparent text-error hover:bg-error/10',
};

const sizes: Record<ButtonSize, string> = {
  sm: 'h-8 px-3 text-[13px] rounded-btn',
  md: 'h-10 px-4 text-[14px] rounded-btn',
  lg: 'h-14 px-6 text-[17px] font-extrabold rounded-panel',
};

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'primary', size = 'md', pulse = false, type = 'button', className, children, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={classNames(base, variants[variant], sizes[size], className)}
      data-variant={variant}
      data-size={size}
      {...rest}
    >
      {pulse && <span aria-hidden="true" className="pulse size-2.5 rounded-full bg-current" />}
      {children}
    </button>
  );
});
