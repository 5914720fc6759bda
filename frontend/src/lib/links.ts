// Addresses of the service's web application that the pages open. The host is a setting of the build
// (VITE_ORVEK_WEB_APP); only the paths are fixed.
const webApp = (import.meta.env.VITE_ORVEK_WEB_APP || 'https://app.orvek.app').replace(/\/+$/, '');

/** The billing page of the service's web application. */
export function billingUrl(): string {
  return `${webApp}/billing`;
}

// The maker's web site; its host is a setting of the build (VITE_ORVEK_SITE).
const site = (import.meta.env.VITE_ORVEK_SITE || 'https://orvek.app').replace(/\/+$/, '');

/** The maker's page on recording consent. */
export function recordingConsentUrl(): string {
  return `${site}/legal/recording`;
}
