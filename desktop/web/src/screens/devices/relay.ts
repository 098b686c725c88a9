// The relay address sent with every pairing request. It is fixed when the
// page is built (KORVA_PAGE_RELAY_URL); without it the page uses the
// service's own default relay on this machine, so a person who runs a relay
// here pairs without a rebuild.
declare const __KORVA_PAGE_RELAY_URL__: string | undefined;

export const DEFAULT_RELAY_URL = 'http://localhost:8790';

export const RELAY_URL: string =
  typeof __KORVA_PAGE_RELAY_URL__ === 'string' && __KORVA_PAGE_RELAY_URL__ !== '' ? __KORVA_PAGE_RELAY_URL__ : DEFAULT_RELAY_URL;
