// Addresses of the service's web application that the pages open. The host is a setting of the build
// (VITE_ORVEK_WEB_APP); only the paths are fixed.
const webApp = (import.meta.env.VITE_ORVEK_WEB_APP || 'https://app.orvek.app').replace(/\/+$/, '');

/** The billing page of the service's web application. */
export function billingUrl(): string {
  return `${webApp}/billing`;
}
