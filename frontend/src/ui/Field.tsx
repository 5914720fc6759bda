import type { HTMLAttributes, ReactNode } from 'react';
import { classNames } from '../lib/classNames';

export interface FieldProps extends Omit<HTMLAttributes<HTMLDivElement>, 'children'> {
  label?: ReactNode;
  htmlFor?: string;
  hint?: ReactNode;
  error?: ReactNode;
  children?: ReactNode;
}

export function Field({ label, htmlFor, hint, error, className, children, ...rest }: FieldProps) {
  const hasError = error !== undefined && error !== null && error !== false && error !== '';
  return (
    <div className={classNames('flex flex-col gap-1.5', className)} {...rest}>
      {label !== undefined && (
        <label htmlFor={htmlFor} className="text-[13px] font-medium text-mute">
          {label}
        </label>
      )}
      {children}
      {hasError ? (
        <div role="alert" className="text-[12px] text-error">
          {error}
        </div>
      ) : (
        hint !== undefined && <div className="text-[12px] text-dim">{hint}</div>
      )}
    </div>
  );
}
