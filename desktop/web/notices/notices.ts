// Builds third-party-notices.txt: every npm package whose code or files end
// up in the page, and every Debian package of the fixed list of runtime
// libraries of korvad and korva-app.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, sep } from 'node:path';

export interface NpmNotice {
  name: string;
  version: string;
  license: string;
  text: string;
}

export interface DebianNotice {
  name: string;
  version: string;
  text: string;
}

// The package folder that holds a module id: the path up to and including
// the last "node_modules/<name>" or "node_modules/@scope/<name>".
export function packageDirOf(id: string): string | undefined {
  const clean = id.replace(/^\0/, '').split('?')[0];
  const marker = `${sep}node_modules${sep}`;
  const at = clean.lastIndexOf(marker);
  if (at < 0) {
    return undefined;
  }
  const rest = clean.slice(at + marker.length).split(sep);
  const parts = rest[0].startsWith('@') ? rest.slice(0, 2) : rest.slice(0, 1);
  if (parts.length === 0 || parts.some((p) => p === '')) {
    return undefined;
  }
  return clean.slice(0, at + marker.length) + parts.join(sep);
}

const LICENSE_FILE = /^(licen[cs]e|copying)(\.(md|txt))?$/i;

export function npmNotice(packageDir: string): NpmNotice {
  const manifest = JSON.parse(readFileSync(join(packageDir, 'package.json'), 'utf8'));
  const file = readdirSync(packageDir).find((name) => LICENSE_FILE.test(name));
  if (!file) {
    throw new Error(`third-party notices: ${manifest.name} ships no licence file`);
  }
  return {
    name: manifest.name,
    version: manifest.version,
    license: typeof manifest.license === 'string' ? manifest.license : 'see the text',
    text: readFileSync(join(packageDir, file), 'utf8').trim(),
  };
}

export function readPackageList(listFile: string): string[] {
  return readFileSync(listFile, 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
}

export function debianNotice(name: string): DebianNotice {
  const version = execFileSync('dpkg-query', ['-W', '-f=${Version}', name], { encoding: 'utf8' }).trim();
  const copyright = `/usr/share/doc/${name}/copyright`;
  if (!existsSync(copyright)) {
    throw new Error(`third-party notices: ${copyright} is missing`);
  }
  return { name, version, text: readFileSync(copyright, 'utf8').trim() };
}

const RULE = '='.repeat(72);

export function noticesText(npm: NpmNotice[], debian: DebianNotice[]): string {
  const out: string[] = [
    'Halvion Korva: third-party notices',
    '',
    'The desktop application and its page contain the open-source packages below.',
    'Each is listed with its version and its licence text.',
    '',
  ];
  for (const p of [...npm].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
    out.push(RULE, `npm package ${p.name} ${p.version} (${p.license})`, RULE, '', p.text, '');
  }
  for (const p of [...debian].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
    out.push(RULE, `Debian package ${p.name} ${p.version}`, RULE, '', p.text, '');
  }
  return out.join('\n');
}

export function moduleDir(): string {
  return dirname(new URL(import.meta.url).pathname);
}
