import { forwardRef, type InputHTMLAttributes, type TextareaHTMLAttributes } from 'react';
import { classNames } from '../lib/classNames';

/** The look shared by text inputs, text areas and selects. */
export const fieldLook =
  'w-full rounded-btn border border-line bg-bg-2 px-3 text-[14px] text-ink placeholder:text-dim ' +
  'transition-colors duration-150 outline-none focus:border-accent/60 disabled:opacity-40 ' +
  'aria-[invalid=true]:border-error/60';

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  invalid?: boolean;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input({ invalid, className, ...rest }, ref) {
  return (
    <input
      ref={ref}
      aria-invalid={invalid ? true : undefined}
      className={classNames(fieldLook, 'h-10', className)}
      {...rest}
    />
  );
});

export interface TextareaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  invalid?: boolean;
}

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaProps>(function Textarea(
  { invalid, className, ...rest },
  ref,
) {
  return (
    <textarea
      ref={ref}
      aria-invalid={invalid ? true : undefined}
      className={classNames(fieldLook, 'h-auto min-h-[88px] resize-y py-2 leading-relaxed', className)}
      {...rest}
    />
  );
});
