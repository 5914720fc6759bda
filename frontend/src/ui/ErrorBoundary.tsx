// Render-failure reporting: the boundary reports only the error's name and where it happened.
import { Component, type ReactNode } from 'react';
import { translate } from '../i18n';
import { coreApi } from '../lib/api';
import { Button } from './Button';

const safeName = /^[A-Za-z][A-Za-z0-9_]{0,31}$/;

export function errorName(thrown: unknown): string {
  const name = thrown instanceof Error ? thrown.name : thrown === null ? 'object' : typeof thrown;
  return typeof name === 'string' && safeName.test(name) ? name : 'error';
}

interface Props {
  scope: string;
  fallback?: ReactNode;
  children?: ReactNode;
  /** Runs once a render error is caught, before the error is reported. */
  onCrash?: () => void;
}

export class ErrorBoundary extends Component<Props, { crashed: boolean }> {
  state = { crashed: false };

  static getDerivedStateFromError(): { crashed: boolean } {
    return { crashed: true };
  }

  componentDidCatch(error: unknown): void {
    try {
      this.props.onCrash?.();
    } catch {
      // the report below still goes out
    }
    coreApi.reportError({ kind: 'render_error', name: errorName(error), location: this.props.scope }).catch(() => undefined);
  }

  render(): ReactNode {
    if (!this.state.crashed) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return <CrashFallback />;
  }
}

function CrashFallback() {
  return (
    <div role="alert" className="m-6 flex flex-col gap-3 rounded-panel border border-line p-6">
      <h2 className="text-base font-semibold">{translate('common.crashTitle')}</h2>
      <p className="max-w-[52ch] text-mute">{translate('common.crashBody')}</p>
      <div>
        <Button variant="ghost" size="sm" onClick={() => window.location.reload()}>
          {translate('common.crashReload')}
        </Button>
      </div>
    </div>
  );
}
