import { describe, expect, it, vi } from 'vitest';

import { text } from '../../text/dictionary';
import { agentLine, foundHeading, keyFileShort, keyLine, readToolResult, runTool, type FoundAgent } from './tool';

const agent = (over: Partial<FoundAgent>): FoundAgent => ({ id: 'claude-code', config: '/h/.claude/settings.json', servers: 0, protected: false, name_en: 'Claude Code', ...over });

describe('keyFileShort', () => {
  it.each([
    ['C:\\Users\\a\\agent\\settings.json', 'agent/settings.json'],
    ['/home/ann/.claude.json', 'ann/.claude.json'],
    ['/home/ann/.cursor/mcp.json', '.cursor/mcp.json'],
    ['C:\\Users\\a/mixed\\mcp.json', 'mixed/mcp.json'],
    ['settings.json', 'settings.json'],
    ['//server\\\\share//x.json', 'share/x.json'],
    ['', ''],
  ])('%s gives %s', (path, short) => {
    expect(keyFileShort(path)).toBe(short);
  });
});

describe('the lines made from the tool result', () => {
  it('counts agents and tools in the singular and the plural', () => {
    expect(foundHeading([], text)).toBe('No Agent found on this device yet.');
    expect(foundHeading([agent({})], text)).toBe('1 Agent found');
    expect(foundHeading([agent({}), agent({ id: 'x' })], text)).toBe('2 Agents found');
  });

  it.each([
    [{ servers: 1, protected: true }, '1 tool · Korva is connected'],
    [{ servers: 3, protected: false }, '3 tools'],
    [{ servers: 0, protected: false }, ''],
    [{ servers: 0, protected: true }, ' · Korva is connected'],
    [{ servers: 2, protected: false, partly: true }, '2 tools · partly covered (some of its servers are behind Korva, not all)'],
  ])('agent %j reads "%s"', (over, line) => {
    expect(agentLine(agent(over), text)).toBe(line);
  });

  it('names a key with the short file, whatever the slashes', () => {
    const line = keyLine({ name: 'GITHUB_TOKEN', kind: 'github-token', file: 'C:\\Users\\a\\agent\\settings.json', fingerprint: 'ab12cd34' }, text);
    expect(line).toBe('GITHUB_TOKEN (github-token) in agent/settings.json — fingerprint ab12cd34');
    expect(text('setup.keysSentence', { n: 1 })).toBe('1 real key sits in your Agents’ settings. An Agent holding a real key can use it without Korva.');
    expect(text('setup.keysSentence', { n: 2 }).startsWith('2 real keys sit in')).toBe(true);
  });
});

describe('readToolResult', () => {
  it('takes the members the screens read and leaves out what has the wrong type', () => {
    const read = readToolResult({
      found: [
        { id: 'claude-code', config: '/h/s.json', servers: 2, protected: true, name_en: 'Claude Code', extra: 1 },
        { id: 7, config: null, servers: '3', protected: 'yes', name_en: ['x'] },
        { id: 'x', servers: -1 },
        { id: 'y', servers: 1.5 },
        'not an agent',
        null,
      ],
      keys: [{ name: 'K', kind: 'api-key', file: '/a/b/c.json', fingerprint: 'ff' }, 5],
      results: [{ id: 'claude-code', status: 'protected' }],
    });
    expect(read).toEqual({
      found: [
        { id: 'claude-code', config: '/h/s.json', servers: 2, protected: true, name_en: 'Claude Code' },
        { id: '', config: '', servers: 0, protected: false, name_en: '' },
        { id: 'x', config: '', servers: 0, protected: false, name_en: '' },
        { id: 'y', config: '', servers: 0, protected: false, name_en: '' },
      ],
      keys: [{ name: 'K', kind: 'api-key', file: '/a/b/c.json', fingerprint: 'ff' }],
      results: [{ id: 'claude-code', status: 'protected' }],
    });
  });

  it.each([[null], [[]], ['{}'], [3], [undefined]])('refuses %j as the output of the tool', (output) => {
    expect(readToolResult(output)).toBeNull();
  });

  it('takes the safe-start words and a partly covered agent as the tool gives them', () => {
    const read = readToolResult({
      found: [{ id: 'mcp:cursor', config: '/h/m.json', servers: 2, protected: false, partly_covered: true, name_en: 'Cursor' }],
      keys: [],
      safe_start: 'Safe start: reading is allowed; withdrawing is never done.',
    });
    expect(read?.safeStart).toBe('Safe start: reading is allowed; withdrawing is never done.');
    expect(read?.found[0]?.partly).toBe(true);
    expect(readToolResult({ safe_start: 3, found: [{ partly_covered: 'yes' }] })).toEqual({
      found: [{ id: '', config: '', servers: 0, protected: false, name_en: '' }],
      keys: [],
      results: [],
    });
  });

  it('reads missing lists as empty', () => {
    expect(readToolResult({})).toEqual({ found: [], keys: [], results: [] });
  });

  it('turns a tool that cannot run, fails or prints no JSON into a failure', async () => {
    expect(await runTool(vi.fn().mockRejectedValue(new Error('korva failed')), 'scan')).toBeNull();
    expect(await runTool(vi.fn().mockRejectedValue(new SyntaxError('Unexpected end of JSON input')), 'scan')).toBeNull();
    const run = vi.fn().mockResolvedValue({ found: [], keys: [] });
    expect(await runTool(run, 'protect-all')).toEqual({ found: [], keys: [], results: [] });
    expect(run).toHaveBeenCalledWith('protect-all');
  });

  it.each([
    ['the tool refused with its reason', new Error('korva failed: this korva runs from a build folder'), 'this korva runs from a build folder'],
    ['the application could not find the tool', new Error('korva was not found: install the Korva package'), 'korva was not found: install the Korva package'],
    ['a failure without words', new Error('korva failed'), ''],
    ['a reply that was no JSON', new SyntaxError('Unexpected end of JSON input'), ''],
    ['the page outside the application', new Error('cli'), ''],
    ['control characters are shown, never obeyed', new Error('korva failed: a\u202eb'), 'a<U+202E>b'],
  ])('hands on the reason when %s', async (_what, error, reason) => {
    const failed = vi.fn();
    expect(await runTool(vi.fn().mockRejectedValue(error), 'protect-all', failed)).toBeNull();
    expect(failed).toHaveBeenCalledWith(reason);
  });
});
