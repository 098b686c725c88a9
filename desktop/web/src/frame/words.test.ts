import { describe, expect, it } from 'vitest';

import { heroMode, heroSentence, heroTitle } from '../screens/today/logic';
import { text } from '../text/dictionary';
import type { JsonObject, Up } from './screen';
import { summarize } from './state';
import { frameState, stateWords } from './words';

// The tray's tooltip in each state; the desktop application compiles in the
// same table and its own test holds it to the file.
const TRAY: Record<string, string> = {
  running: 'Korva — all calm',
  asking: 'Korva — your turn',
  second: 'Korva — waiting for a second key',
  paused: 'Korva — paused: your Agents run without checks',
  stopped: 'Korva — stopped',
  down: 'Korva — not running',
};

const waitingAsk: JsonObject = { id: 'a', status: 'waiting', second_key: null };
// An ask the person said yes to that waits for another holder's key.
const secondAsk: JsonObject = { id: 'b', status: 'waiting', second_key: { first_key_in: true } };

// Each row: what the service last said, whether it answers now, and the
// words every place must show.
const cases: [string, Up, JsonObject | null, JsonObject[], string, string, string, boolean, string | null, string][] = [
  ['running', 'ok', { killed: false, today: { waiting: 0 } }, [], 'running', 'All calm', 'Korva active', true, null, 'All calm.'],
  ['asking', 'ok', { today: { waiting: 1 } }, [waitingAsk], 'asking', 'Your turn', 'Korva active', true, null, 'Your turn.'],
  ['paused', 'ok', { korva_paused: { until: null } }, [], 'paused', 'Paused', 'Paused', true, null, 'Paused.'],
  ['only a second key waits', 'ok', { today: { waiting: 1 } }, [secondAsk], 'second', 'Waiting for a second key', 'Korva active', true, null, 'Waiting for a second key.'],
  ['a second key and the person', 'ok', { today: { waiting: 2 } }, [secondAsk, waitingAsk], 'asking', 'Your turn', 'Korva active', true, null, 'Your turn.'],
  ['a second key while paused', 'ok', { today: { waiting: 1 }, korva_paused: { until: null } }, [secondAsk], 'paused', 'Paused', 'Paused', true, null, 'Paused.'],
  ['stopped', 'ok', { killed: true, korva_paused: { until: null } }, [], 'stopped', 'Stopped', 'Stopped', false, null, 'Stopped.'],
  // The last overview said calm, but the service no longer answers.
  ['service down after calm', 'down', { killed: false }, [], 'down', 'Not running', 'Not running', false, 'Korva is not running. Nothing is allowed until it is.', 'Not running.'],
  ['service down after a stop', 'down', { killed: true }, [], 'down', 'Not running', 'Not running', false, 'Korva is not running. Nothing is allowed until it is.', 'Not running.'],
  ['service down before any overview', 'down', null, [], 'down', 'Not running', 'Not running', false, 'Korva is not running. Nothing is allowed until it is.', 'Not running.'],
];

describe('the words of the frame state', () => {
  it.each(cases)('%s', (_, up, overview, asks, state, chip, switchText, switchLive, banner, headline) => {
    const summary = summarize(overview, asks);
    const words = stateWords(up, summary);
    expect(frameState(up, summary)).toBe(state);
    expect(words.state).toBe(state);
    // The chip and the side control show the same key.
    expect(text(words.chip)).toBe(chip);
    expect(text(words.switchKey)).toBe(switchText);
    expect(words.switchLive).toBe(switchLive);
    expect(words.banner === null ? null : text(words.banner)).toBe(banner);
    const hero = heroMode(state as Parameters<typeof heroMode>[0], false);
    const title = heroTitle(hero, text);
    expect(`${title.lead}${title.last}.`).toBe(headline);
    expect(text(words.headline)).toBe(headline.slice(0, -1));
    // The tray names the state with the chip's word.
    expect(words.tray).toBe(TRAY[state]);
    expect(words.tray.startsWith(`Korva — ${chip.toLowerCase()}`)).toBe(true);
  });

  it('never says all is calm or that Korva is active while the service is down', () => {
    for (const [, , overview, asks] of cases) {
      const words = stateWords('down', summarize(overview, asks));
      const shown = [words.chip, words.switchKey, words.headline, words.sentence ?? '', words.banner ?? ''].map((k) => text(k));
      shown.push(words.tray);
      const hero = heroMode('down', true);
      shown.push(heroSentence(hero, summarize(overview, asks).mine, text('today.sentence.none'), text));
      for (const said of shown) {
        expect(said).not.toMatch(/calm|active/i);
      }
    }
  });

  it('names the second key in the chip while nothing else waits', () => {
    const summary = summarize({ today: { waiting: 1 } }, [{ id: 'b', status: 'waiting', second_key: { first_key_in: true } }]);
    expect(text(stateWords('ok', summary).chip)).toBe('Waiting for a second key');
    expect(text(stateWords('down', summary).chip)).toBe('Not running');
  });
});
