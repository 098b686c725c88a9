// The build record shown at the foot of the side navigation.
import type { Lookup } from '../text/dictionary';

export interface BuildRecord {
  version?: string;
  commit?: string;
  date?: string;
  release?: boolean;
}

export const BUILD: BuildRecord = { version: '1.0.1', commit: 'cc798b4b', date: '2026-11-30', release: true };

export function versionLine(build: BuildRecord, text: Lookup): { short: string; tip: string } {
  const version = build.version ?? '?';
  const commit = build.commit ?? 'unknown';
  const date = build.date ?? '?';
  return {
    short: build.release === true ? text('build.short.release', { version }) : text('build.short', { version, commit }),
    tip: text('build.line', { version, commit, date }),
  };
}
