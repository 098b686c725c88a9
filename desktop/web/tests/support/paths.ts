// Where the browser tests find the built programs and the built page: the
// test build tree (KORVA_BUILD_DIR, by default build/test of the checkout).
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

export const BUILD_DIR = resolve(process.env.KORVA_BUILD_DIR ?? resolve(webDir, '..', '..', 'build', 'test'));
export const PROGRAM_DIR = resolve(BUILD_DIR, 'bin');
export const KORVAD = resolve(PROGRAM_DIR, 'korvad');
export const KORVA_FIXTURE = resolve(BUILD_DIR, 'tools', 'korva-fixture');
// The test relay with a scripted phone, for the pairing tests.
export const KORVA_TEST_RELAY = resolve(BUILD_DIR, 'testing', 'korva-test-relay');
export const DIST = resolve(BUILD_DIR, 'desktop', 'web', 'dist');

// A zone without summer time and with a half-hour offset, so a test sees a
// mistake of the offset in either direction; the service is told the same.
export const TIMEZONE_ID = 'Asia/Kolkata';
export const TZ_OFFSET_SECS = 19800;

// The release number, from the one place the build sets it: the project's
// version in the top CMakeLists.txt.
export const PROJECT_VERSION = /project\(korva VERSION ([0-9.]+)/.exec(
  readFileSync(resolve(webDir, '..', '..', 'CMakeLists.txt'), 'utf8'),
)![1];

// The version line's tooltip as the build writes it: that version, the
// commit's first eight hex digits and the day of the build.
export const BUILD_LINE = new RegExp(
  `^Version ${PROJECT_VERSION.replace(/\./g, '\\.')} · build [0-9a-f]{8} · built \\d{4}-\\d{2}-\\d{2}$`,
);
