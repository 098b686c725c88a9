// The same checks as the application's daemon_call, for the development
// server that stands in for it: a path the page may send to the service,
// and the methods it may send it with.

const EXACT_ROUTES = ['/kill', '/resume', '/reload', '/korva/pause', '/korva/resume'];

// Tried in this order; the first match allows.
const PREFIXES = [
  '/overview', '/asks', '/activity', '/pause', '/rules', '/answers', '/spaces', '/learn', '/demo', '/phone',
  '/promote', '/agents', '/device', '/pass', '/dial', '/broker/connect', '/broker/connections',
  '/broker/disconnect', '/coverage', '/history', '/lane/open', '/proof', '/second-key',
];

const METHODS = ['GET', 'POST', 'PUT', 'DELETE'];

// A character the path may not hold anywhere, query included: the controls
// and the space (U+0000 to U+0020) and DEL with the C1 controls (U+007F to
// U+009F).
function isRefusedChar(code: number): boolean {
  return code <= 0x20 || (code >= 0x7f && code <= 0x9f);
}

// The path after "/api" (or as the page hands it to daemon_call), without
// the "/v1" that the bridge adds.
export function pathAllowed(path: string): boolean {
  const question = path.indexOf('?');
  const base = question < 0 ? path : path.slice(0, question);
  if (base.includes('..')) {
    return false;
  }
  for (let i = 0; i < path.length; i++) {
    if (isRefusedChar(path.charCodeAt(i))) {
      return false;
    }
  }
  if (EXACT_ROUTES.includes(path)) {
    return true;
  }
  return PREFIXES.some((prefix) => base === prefix || base.startsWith(prefix + '/'));
}

export function methodAllowed(method: string): boolean {
  return METHODS.includes(method);
}

export const CLI_COMMANDS = ['scan', 'protect-all'];
