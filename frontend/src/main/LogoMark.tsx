// The product mark: three rounded bars on a 28 × 28 grid.
export function LogoMark({ size = 24 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 28 28" aria-hidden="true" className="shrink-0">
      <rect x="3" y="7" width="22" height="4" rx="2" fill="var(--accent)" />
      <rect x="3" y="14" width="16" height="4" rx="2" fill="var(--ink)" opacity="0.9" />
      <rect x="3" y="21" width="10" height="4" rx="2" fill="var(--ink)" opacity="0.35" />
    </svg>
  );
}

export function Wordmark({ size = 24 }: { size?: number }) {
  return (
    <div className="flex items-center gap-2">
      <LogoMark size={size} />
      <span className="text-[18px] font-extrabold tracking-tight">orvek</span>
    </div>
  );
}
