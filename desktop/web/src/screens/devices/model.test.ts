import { describe, expect, it, vi } from 'vitest';

import { text } from '../../text/dictionary';
import { linkErrorWords, NO_PHONE, pairingError, readDevice, readPhone, relayFailure, svgPicture } from './model';
import { DEFAULT_RELAY_URL, RELAY_URL } from './relay';

const FIXED = 'Could not start. Check your internet connection, then try again.';

describe('readPhone', () => {
  it('reads a pairing and a paired status', () => {
    expect(readPhone({ state: 'pairing', svg: '<svg/>', link: 'korva://pair/x', error: 'slow', expires: 9 })).toEqual({
      ...NO_PHONE,
      state: 'pairing',
      svg: '<svg/>',
      link: 'korva://pair/x',
      error: 'slow',
    });
    expect(readPhone({ state: 'paired', passkey: true }).passkey).toBe(true);
    expect(readPhone({ state: 'paired', passkey: 'true' }).passkey).toBe(false);
  });

  it.each([
    [{ state: 'none', refused_limit: 3 }, 3],
    [{ state: 'none', refused_limit: 0 }, null],
    [{ state: 'none', refused_limit: -2 }, null],
    [{ state: 'none', refused_limit: '3' }, null],
    [{ state: 'none', refused_limit: 2.5 }, null],
    [{ state: 'none' }, null],
  ])('%j has the refused limit %s', (json, limit) => {
    expect(readPhone(json).refusedLimit).toBe(limit);
  });

  it('counts an unknown or missing state as no phone', () => {
    for (const json of [{ state: 'PAIRED' }, { state: 1 }, {}, null, [], 'paired']) {
      expect(readPhone(json).state).toBe('none');
    }
    expect(readPhone({ state: 'none', gone_at_relay: true }).goneAtRelay).toBe(true);
  });

  it('reads the device record', () => {
    expect(readDevice({ name: 'Ann laptop', kind: 'server' })).toEqual({ name: 'Ann laptop', kind: 'server' });
    expect(readDevice({ name: 5, kind: 'phone' })).toEqual({ name: '', kind: 'pc' });
  });
});

describe('pairingError', () => {
  it.each([
    [{ error: 'the relay did not answer' }, 'the relay did not answer'],
    [{}, FIXED],
    [{ error: '' }, FIXED],
    [{ error: '   ' }, FIXED],
    [{ error: { code: 1 } }, FIXED],
    [null, FIXED],
    [{ error: 'phone link is not running' }, 'Pairing is not available'],
  ])('%j shows "%s"', (json, shown) => {
    expect(pairingError(json, FIXED, 'Pairing is not available')).toBe(shown);
  });
});

describe('svgPicture', () => {
  it('carries the SVG bytes unchanged, including those outside ASCII and markup that would run as a page', () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><text>Ăă ✓ 😀</text></svg>';
    const address = svgPicture(svg);
    expect(address.startsWith('data:image/svg+xml;base64,')).toBe(true);
    const bytes = Buffer.from(address.slice('data:image/svg+xml;base64,'.length), 'base64');
    expect(bytes.equals(Buffer.from(svg, 'utf8'))).toBe(true);
  });

  it('handles an SVG larger than one chunk of characters', () => {
    const svg = '<svg>' + 'ă'.repeat(70_000) + '</svg>';
    const bytes = Buffer.from(svgPicture(svg).split(',')[1], 'base64');
    expect(bytes.toString('utf8')).toBe(svg);
  });
});

describe('the relay address', () => {
  it('is the service default when the build gives none', () => {
    expect(RELAY_URL).toBe(DEFAULT_RELAY_URL);
    expect(DEFAULT_RELAY_URL).toBe('http://localhost:8790');
  });
});

describe('the page build', () => {
  it('fixes the relay address from KORVA_PAGE_RELAY_URL, and leaves it to the default without it', async () => {
    const before = process.env.KORVA_PAGE_RELAY_URL;
    try {
      for (const [env, defined] of [
        ['https://relay.example.org', '"https://relay.example.org"'],
        [undefined, '""'],
      ] as const) {
        if (env === undefined) delete process.env.KORVA_PAGE_RELAY_URL;
        else process.env.KORVA_PAGE_RELAY_URL = env;
        vi.resetModules();
        const config = (await import('../../../vite.config')).default as { define?: Record<string, string> };
        expect(config.define?.__KORVA_PAGE_RELAY_URL__).toBe(defined);
      }
    } finally {
      if (before === undefined) delete process.env.KORVA_PAGE_RELAY_URL;
      else process.env.KORVA_PAGE_RELAY_URL = before;
    }
    // Loading the build's configuration loads Vite, which is slow on a busy machine.
  }, 60_000);
});

describe('a pairing the relay did not start', () => {
  const relay = 'http://localhost:8790';
  it.each<[number, unknown, string | null]>([
    [502, { error: 'connect: Connection refused' }, 'No relay answered at http://localhost:8790. Start the relay, or start Korva with KORVA_RELAY_URL naming one that runs, then try again.'],
    [504, { error: 'the relay did not answer' }, 'No relay answered at http://localhost:8790. Start the relay, or start Korva with KORVA_RELAY_URL naming one that runs, then try again.'],
    [502, { error: 'resolve: Name or service not known' }, 'No relay answered at http://localhost:8790. Start the relay, or start Korva with KORVA_RELAY_URL naming one that runs, then try again.'],
    [502, { error: 'relay said 400' }, 'The relay at http://localhost:8790 did not start the pairing. Start Korva with KORVA_RELAY_URL naming another relay, then try again.'],
    // Other refusals keep their own words.
    [500, { error: 'phone link is not running' }, null],
    [409, { error: 'already paired' }, null],
  ])('%i %j', (status, json, words) => {
    expect(relayFailure(status, json, relay, text)).toBe(words);
  });

  it('says a link error in words only when it is the system’s', () => {
    expect(linkErrorWords('connect: Connection refused', relay, text)).toBe(
      'No relay answered at http://localhost:8790. Start the relay, or start Korva with KORVA_RELAY_URL naming one that runs, then try again.',
    );
    expect(linkErrorWords('', relay, text)).toBe('');
    expect(linkErrorWords('The pairing code expired.', relay, text)).toBe('The pairing code expired.');
  });
});
