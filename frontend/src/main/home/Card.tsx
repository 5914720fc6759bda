// The frame of each card of the home screen: a panel with a small title.
import type { ReactNode } from 'react';
import { classNames } from '../../lib/classNames';
import { Panel } from '../../ui/controls';

export function Card({ title, children, className }: { title: string; children: ReactNode; className?: string }) {
  return (
    <Panel className={classNames('flex flex-col gap-3', className)}>
      <h2 className="text-[12px] font-semibold tracking-wide text-mute uppercase">{title}</h2>
      {children}
    </Panel>
  );
}
