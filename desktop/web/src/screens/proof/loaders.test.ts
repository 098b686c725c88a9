// Loading records through the service bridge: which replies count as no
// record, and how the Stop Certificates list is gathered from day records
// that the service's code signed (through korva-fixture).
import { rmSync } from 'node:fs';
import { join } from 'node:path';

import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { makeTempDir, prepareHome } from '../../../tests/support/korvad';
import { CALM_LEDGER, type Doc, localTime, proofSpec, readDoc } from '../../../tests/support/proof-fixture';
import { text } from '../../text/dictionary';

// The fixture tool is a sanitizer build; on a busy machine one run takes
// several seconds.
const FIXTURE_TIMEOUT = 60_000;

type Reply = { status: number; json: unknown } | Error;
const replies = new Map<string, Reply>();
const asked: string[] = [];

vi.mock('../../shell/bridge', () => ({
  serviceCall: async (method: string, path: string) => {
    asked.push(`${method} ${path}`);
    const reply = replies.get(path) ?? { status: 404, json: { error: 'no_such_record' } };
    if (reply instanceof Error) throw reply;
    return reply;
  },
}));

const { claimWords, loadProofRecord } = await import('./check');
const { loadStops } = await import('./stops');

let home = '';
let day4: Doc;
let day5: Doc;

beforeAll(() => {
  home = join(makeTempDir('korva-loaders-'), 'home');
  prepareHome(home, proofSpec(CALM_LEDGER));
  day4 = readDoc(home, 'proof/day-2025-11-04.json');
  day5 = readDoc(home, 'proof/day-2025-11-05.json');
}, FIXTURE_TIMEOUT);

afterAll(() => {
  if (home !== '') rmSync(join(home, '..'), { recursive: true, force: true });
});

beforeEach(() => {
  replies.clear();
  asked.length = 0;
});

describe('loadProofRecord', () => {
  it.each([
    ['a status other than 200', { status: 500, json: { doc: null } }],
    ['a reply without doc', { status: 200, json: { signed_by: 'this computer' } }],
    ['a reply that is not an object', { status: 200, json: [1] }],
    ['a call that fails outright', new Error('no daemon')],
  ])('%s gives none', async (_name, reply) => {
    replies.set('/proof/latest?kind=week', reply as Reply);
    expect(await loadProofRecord('/proof/latest?kind=week')).toBeNull();
  });

  it('checks the doc it gets and keeps the claim', async () => {
    replies.set('/proof/day/2025-11-04', { status: 200, json: { doc: day4, signed_by: 'this computer' } });
    const loaded = await loadProofRecord('/proof/day/2025-11-04');
    expect(loaded?.v).toMatchObject({ ok: true, kind: 'day' });
    expect(loaded?.doc).toEqual(day4);
    expect(claimWords(loaded!.claim, text)).toBe("this device's key");
    expect(claimWords('another computer', text)).toBe('another key');
  });
});

describe('loadStops', () => {
  const list = (records: unknown[]) => replies.set('/proof/list?kind=day&limit=14', { status: 200, json: { records } });

  it('gathers every stop of the checked day records, newest first, one record after another', async () => {
    list([
      { kind: 'day', label: '2025-11-05' },
      { kind: 'week', label: '2025-W45' },
      { kind: 'day', label: '2025-11-04' },
      { kind: 'day', label: '../week/2025-W45' },
      { kind: 'day', label: '2025-11-06' },
    ]);
    replies.set('/proof/day/2025-11-05', { status: 200, json: { doc: day5, signed_by: 'this computer' } });
    replies.set('/proof/day/2025-11-04', { status: 200, json: { doc: day4, signed_by: 'this computer' } });
    const stops = await loadStops(() => true);
    expect(stops?.map((s) => s.at)).toEqual([localTime('2025-11-05', 15, 30), localTime('2025-11-05', 10)]);
    expect(asked).toEqual([
      'GET /proof/list?kind=day&limit=14',
      'GET /proof/day/2025-11-05',
      'GET /proof/day/2025-11-04',
      'GET /proof/day/2025-11-06',
    ]);
  });

  it('a day record that fails its check adds nothing', async () => {
    list([{ kind: 'day', label: '2025-11-05' }]);
    replies.set('/proof/day/2025-11-05', { status: 200, json: { doc: { ...day5, payload: day5.payload + ' ' }, signed_by: 'this computer' } });
    expect(await loadStops(() => true)).toEqual([]);
  });

  it('a refused list gives no stops, and a load whose tab closed is dropped', async () => {
    replies.set('/proof/list?kind=day&limit=14', { status: 503, json: { records: [{ kind: 'day', label: '2025-11-05' }] } });
    expect(await loadStops(() => true)).toEqual([]);
    list([{ kind: 'day', label: '2025-11-05' }]);
    replies.set('/proof/day/2025-11-05', { status: 200, json: { doc: day5, signed_by: 'this computer' } });
    expect(await loadStops(() => false)).toBeNull();
  });
});
