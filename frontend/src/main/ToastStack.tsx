// The page's toasts, newest last; a click dismisses one.
import { classNames } from '../lib/classNames';
import { useStore } from '../lib/store';
import { dismissToast, toastStore } from '../lib/toast';

export function ToastStack() {
  const toasts = useStore(toastStore);
  if (toasts.length === 0) return null;
  return (
    <div role="status" aria-live="polite" className="fixed right-4 bottom-4 z-50 flex w-[320px] flex-col gap-2">
      {toasts.map((toast) => (
        <button
          key={toast.id}
          type="button"
          onClick={() => dismissToast(toast.id)}
          data-kind={toast.kind}
          className={classNames(
            'rounded-btn border bg-bg-2 px-4 py-3 text-left text-[13px] shadow-lg',
            toast.kind === 'error' ? 'border-error/50 text-error' : 'border-line text-ink',
          )}
        >
          {toast.text}
        </button>
      ))}
    </div>
  );
}
