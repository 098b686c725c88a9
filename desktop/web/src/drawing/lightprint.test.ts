import { createHash } from 'node:crypto';

import { describe, expect, it } from 'vitest';

import { hashBytes } from '../pieces/actions';

import { lightPrintGeometry, paintLightPrint, type Point } from './lightprint';

const ZERO = new Uint8Array(32);
const ABC = hashBytes(createHash('sha256').update('abc').digest('hex'));

function near(actual: Point, want: Point): void {
  expect(actual[0]).toBeCloseTo(want[0], 2);
  expect(actual[1]).toBeCloseTo(want[1], 2);
}

describe('the record picture geometry at side 200', () => {
  it('draws an all-zero hash as plain rings with short ticks and no dots', () => {
    const g = lightPrintGeometry(200, ZERO, false);
    expect(g.rings.map((r) => r.baseRadius)).toEqual([20, 27.5, 35, 42.5, 50, 57.5, 65, 72.5].map((r) => expect.closeTo(r, 6)));
    near(g.rings[0].points[0], [120, 100]);
    expect(g.rings[0].points).toHaveLength(241);
    expect(g.ticks).toHaveLength(64);
    near(g.ticks[0].from, [100, 17]);
    near(g.ticks[0].to, [100, 14.5]);
    // Going clockwise on screen from the top: the next tick lies to the right.
    expect(g.ticks[1].from[0]).toBeGreaterThan(100);
    expect(g.dots).toEqual([]);
    expect(g.rings[0].width).toBeCloseTo(1.4, 6);
    expect(g.rings[7].stops[1].colour).toBe('hsla(185, 90%, 76%, 0.5)');
  });

  it('draws the dots of b[1] and the centre hexagon for SHA-256("abc")', () => {
    expect(ABC[0]).toBe(0xba);
    const g = lightPrintGeometry(200, ABC, false);
    expect(g.dots).toHaveLength(3);
    near(g.dots[0].centre, [94.5, 100]);
    near(g.dots[1].centre, [97.25, 95.24]);
    near(g.dots[2].centre, [102.75, 95.24]);
    expect(g.dots[0].radius).toBeCloseTo(1.6, 6);
    expect(g.hexagon.points.map(([x, y]) => `${x.toFixed(2).replace(/\.?0+$/, '')},${y.toFixed(2).replace(/\.?0+$/, '')}`).join(' ')).toBe(
      '108.66,95 108.66,105 100,110 91.34,105 91.34,95 100,90',
    );
    // b[0] = 0xba gives the base hue and so the first ring's start angle.
    expect(g.rings[0].startAngle).toBeCloseTo(((0xba / 255) * 360 * Math.PI) / 180, 9);
    // Tick 0 takes the high half of b[0] (0xb = 11), tick 1 the low half (0xa = 10).
    expect(g.ticks[0].colour).toBe('hsla(295, 90%, 82%, 0.95)');
    expect(g.ticks[1].colour).toBe('hsla(285, 90%, 80%, 0.95)');
    near(g.ticks[0].to, [100, 100 - 83 - 2.5 - 9 * (11 / 15)]);
  });

  it('gives the same picture for the same bytes, and b[1] alone decides the dots', () => {
    expect(lightPrintGeometry(200, ABC, false)).toEqual(lightPrintGeometry(200, Uint8Array.from(ABC), false));
    for (let b1 = 0; b1 < 64; b1++) {
      const bytes = new Uint8Array(32).fill(0xff);
      bytes[1] = b1;
      const dots = lightPrintGeometry(200, bytes, false).dots;
      const bits = [0, 1, 2, 3, 4, 5].filter((k) => (b1 >> k) & 1);
      expect(dots.map((d) => Math.round((Math.atan2(d.centre[1] - 100, d.centre[0] - 100) / (Math.PI / 3) + 6) % 6))).toEqual(bits);
    }
  });

  it('draws the mini form with 4 rings, no ticks and no dots', () => {
    const g = lightPrintGeometry(200, ABC, true);
    expect(g.rings.map((r) => r.baseRadius)).toEqual([20, 36, 52, 68].map((r) => expect.closeTo(r, 6)));
    expect(g.ticks).toEqual([]);
    expect(g.dots).toEqual([]);
    expect(g.hexagon.radius).toBeCloseTo(16, 6);
    expect(g.rings[0].width).toBeCloseTo(5, 6);
    expect(g.hexagon.width).toBeCloseTo(4, 6);
  });
});

describe('painting the record picture', () => {
  it('fills the ground, strokes rings with conic gradients and fills the dots', () => {
    const calls: string[] = [];
    const gradient = (kind: string) => ({ addColorStop: (o: number, c: string) => calls.push(`${kind}-stop ${o} ${c}`) });
    const ctx = new Proxy(
      {},
      {
        get: (_t, name: string) => {
          if (name === 'createRadialGradient') return (...a: number[]) => (calls.push(`radial ${a.join(',')}`), gradient('radial'));
          if (name === 'createConicGradient') return (...a: number[]) => (calls.push(`conic ${a.map((v) => v.toFixed(3)).join(',')}`), gradient('conic'));
          return (...a: unknown[]) => calls.push(`${name}(${a.length})`);
        },
        set: (_t, name: string, value: unknown) => (calls.push(`${name}=${typeof value === 'string' ? value : 'gradient'}`), true),
      },
    ) as unknown as CanvasRenderingContext2D;
    paintLightPrint(ctx, lightPrintGeometry(200, ABC, false));
    expect(calls.slice(0, 5)).toEqual(['clearRect(4)', 'radial 100,90,0,100,100,100', 'radial-stop 0 #141c45', 'radial-stop 0.75 #080b1c', 'radial-stop 1 #05060d']);
    expect(calls.filter((c) => c.startsWith('conic ')).length).toBe(8);
    expect(calls.filter((c) => c === 'fillStyle=#D8F4FF').length).toBe(3);
    expect(calls.at(-3)).toBe('strokeStyle=rgba(111,134,255,.35)');
  });
});
