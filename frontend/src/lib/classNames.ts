/** Joins the truthy parts with single spaces. */
export function classNames(...parts: unknown[]): string {
  return parts.filter(Boolean).join(' ');
}
