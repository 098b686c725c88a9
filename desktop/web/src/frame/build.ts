// The build record shown at the foot of the side navigation.
import type { Lookup } from '../text/dictionary';

export interface BuildRecord {
  version?: string;
  commit?: string;
  date?: string;
  release?: boolean;
}

// Set by the page's build from the build's own facts (see vite.config.ts);
// a page made without them shows "?" and "unknown".
declare const __KORVA_BUILD__: BuildRecord | undefined;

export const BUILD: BuildRecord = typeof __KORVA_BUILD__ === 'object' && __KORVA_BUILD__ !== null ? __KORVA_BUILD__ : {};

export function versionLine(build: BuildRecord, text: Lookup): { short: string; tip: string } {
  const version = build.version ?? '?';
  const commit = build.commit ?? 'unknown';
  const date = build.date ?? '?';
  return {
    short: build.release === true ? text('build.short.release', { version }) : text('build.short', { version, commit }),
    tip: text('build.line', { version, commit, date }),
  };
}
