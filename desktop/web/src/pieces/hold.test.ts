import { describe, expect, it } from 'vitest';

import { holdController } from './hold';

function rig(duration?: number) {
  let now = 1000;
  const frames = new Map<number, () => void>();
  let next = 1;
  const log: string[] = [];
  const hold = holdController({
    duration,
    now: () => now,
    requestFrame: (cb) => (frames.set(next, cb), next++),
    cancelFrame: (id) => frames.delete(id),
    onProgress: (p) => log.push(`progress ${p}`),
    onStop: () => log.push('stop'),
    onCancel: () => log.push('cancel'),
  });
  const runFrames = (at: number) => {
    now = at;
    const pending = [...frames.entries()];
    frames.clear();
    for (const [, cb] of pending) cb();
  };
  return { hold, log, frames, runFrames };
}

describe('holdController', () => {
  it('reports progress and stops after the default 2 seconds', () => {
    const { hold, log, frames, runFrames } = rig();
    hold.down();
    hold.down();
    expect(frames.size).toBe(1);
    expect(hold.holding()).toBe(true);
    runFrames(1500);
    runFrames(3100);
    expect(log).toEqual(['progress 0.25', 'progress 1', 'stop']);
    expect(hold.holding()).toBe(false);
    expect(frames.size).toBe(0);
    hold.up();
    expect(log).toHaveLength(3);
  });

  it('cancels a release before the end, with progress back to 0', () => {
    const { hold, log, frames, runFrames } = rig();
    hold.down();
    runFrames(2900);
    hold.up();
    expect(log).toEqual(['progress 0.95', 'progress 0', 'cancel']);
    expect(frames.size).toBe(0);
    expect(hold.holding()).toBe(false);
  });

  it('takes its own duration', () => {
    const { hold, log, runFrames } = rig(500);
    hold.down();
    runFrames(1250);
    runFrames(1500);
    expect(log).toEqual(['progress 0.5', 'progress 1', 'stop']);
  });
});
