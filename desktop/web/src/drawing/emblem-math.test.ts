import { describe, expect, it } from 'vitest';

import {
  HALF,
  LIGHT,
  archColour,
  archPath,
  barFaces,
  barStep,
  barZ,
  clampStep,
  corePulse,
  emblemState,
  particlePhase,
  particles,
  pixelRatio,
  project,
  ribbonFaces,
  ribbonShade,
  stillFrameTimes,
  turn,
  turnFace,
  viewAt,
} from './emblem-math';

describe('the arch and the ribbon', () => {
  it('has 45 points from the left foot over the top to the right foot', () => {
    const path = archPath();
    expect(path).toHaveLength(45);
    expect(path[0]).toEqual({ x: -0.55, y: -0.8, t: 0 });
    expect(path[8].y).toBeCloseTo(0.08, 12);
    expect(path[22].x).toBeCloseTo(0, 12);
    expect(path[22].y).toBeCloseTo(0.63, 12);
    expect(path[22].t).toBeCloseTo(0.5, 12);
    expect(path[36]).toEqual({ x: 0.55, y: expect.closeTo(0.08, 12), t: 36 / 44 });
    expect(path[44]).toEqual({ x: 0.55, y: expect.closeTo(-0.8, 12), t: 1 });
  });

  it('wraps the path in a closed tube of 10-vertex rings', () => {
    const faces = ribbonFaces();
    expect(faces).toHaveLength(44 * 10 + 2);
    for (const face of faces.slice(0, 440)) {
      for (const [x, y, z] of face.vertices) {
        const dx = x - face.inner[0];
        const dy = y - face.inner[1];
        // Every vertex lies within the tube's half width (plus half a step
        // along the path) and half depth of its centre line.
        expect(Math.hypot(dx, dy)).toBeLessThan(0.16);
        expect(Math.abs(z)).toBeLessThanOrEqual(0.13 + 1e-9);
      }
    }
    expect(faces[440].vertices).toHaveLength(10);
  });

  it('always turns face normals away from the centre line and culls back faces', () => {
    const view = viewAt(1.3);
    let shown = 0;
    for (const face of ribbonFaces()) {
      const turned = turnFace(face, view);
      if (!turned) continue;
      shown++;
      const inner = turn(face.inner, view);
      const out = turned.centre.map((c, i) => c - inner[i]);
      expect(turned.normal[0] * out[0] + turned.normal[1] * out[1] + turned.normal[2] * out[2]).toBeGreaterThan(0);
      const toEye = [-turned.centre[0], -turned.centre[1], 5 - turned.centre[2]];
      expect(turned.normal[0] * toEye[0] + turned.normal[1] * toEye[1] + turned.normal[2] * toEye[2]).toBeGreaterThan(0);
    }
    // Roughly the front half of a closed tube is seen.
    expect(shown).toBeGreaterThan(150);
    expect(shown).toBeLessThan(300);
  });
});

describe('view and projection', () => {
  it('turns and projects a known point', () => {
    const v = viewAt(0);
    // At T = 0: yaw 0.12, pitch -0.16.
    const p = turn([1, 0, 0], v);
    expect(p[0]).toBeCloseTo(Math.cos(0.12), 12);
    expect(p[1]).toBeCloseTo(Math.sin(0.12) * Math.sin(-0.16), 12);
    expect(p[2]).toBeCloseTo(-Math.sin(0.12) * Math.cos(-0.16), 12);
    expect(project([0, 0, 0], 100)).toEqual({ x: 50, y: 50, k: 1 });
    const q = project([0.2, 0.1, 1], 100);
    expect(q.k).toBeCloseTo(1.25, 12);
    expect(q.x).toBeCloseTo(50 + 0.2 * 35 * 1.25, 12);
    expect(q.y).toBeCloseTo(50 - 0.1 * 35 * 1.25, 12);
  });
});

describe('shading', () => {
  it('gives the known shade of a normal facing the viewer', () => {
    // n = (0,0,1): diffuse = L.z, shine = H.z^40, a = 0.5, rim = exp(-(0.12/0.09)^2).
    const diffuse = LIGHT[2];
    const shine = HALF[2] ** 40;
    const rim = Math.exp(-((0.12 / 0.09) ** 2));
    const g = 0.14 + 0.7 * 0.25 + 0.26 * diffuse;
    const want = [45, 212, 191].map((c) => Math.min(255, Math.round(c * g + 255 * 0.42 * (0.7 * shine + 0.4 * rim))));
    expect(ribbonShade([0, 0, 1], 0.5)).toEqual(want);
    expect(LIGHT[0]).toBeCloseTo(-0.45 / Math.hypot(0.45, 0.8, 0.9), 12);
    // The highlight at the foot is clipped at 255.
    expect(ribbonShade(HALF, 0)).toEqual([255, 255, 255]);
  });

  it.each([
    [0, [232, 238, 243]],
    [0.25, [138.5, 225, 217]],
    [0.5, [45, 212, 191]],
    [1, [142, 127, 245]],
  ])('colours the arch at t = %s', (t, rgb) => {
    expect(archColour(t)).toEqual(rgb);
  });
});

describe('the bar', () => {
  it('comes fully across within the 14 still frames of a stopped emblem', () => {
    let bar = 0;
    for (const _ of stillFrameTimes()) bar = barStep(bar, 'stopped', 0.2);
    expect(bar).toBe(1);
    expect(barZ(bar)).toBeCloseTo(-0.1, 12);
    expect(barZ(0)).toBeCloseTo(0.95, 12);
    expect(barFaces(1)).toHaveLength(6);
  });

  it.each([
    [0.5, 'stopped', -1, 0.5],
    [0.5, 'calm', -1, 0.5],
    [0.5, 'stopped', 0.1, 0.72],
    [0.5, 'calm', 0.1, 0.2],
    [0.9, 'stopped', 0.05, 1],
    [0.1, 'asking', 0.05, 0],
  ] as const)('from %s in %s with step %s gives %s', (bar, state, d, want) => {
    expect(barStep(bar, state, d)).toBeCloseTo(want, 12);
  });

  it.each([
    [-0.3, 0],
    [0.02, 0.02],
    [3, 0.05],
    [Number.NaN, 0],
  ])('clamps the animation step %s to %s', (d, want) => {
    expect(clampStep(d)).toBe(want);
  });
});

describe('core and particles', () => {
  it('pulses faster and wider while asking', () => {
    expect(corePulse('asking', Math.PI / 5.8)).toBeCloseTo(1.35, 12);
    expect(corePulse('calm', Math.PI / 3)).toBeCloseTo(1.1, 12);
    expect(corePulse('stopped', 0)).toBe(1);
  });

  it('has no particles when small or stopped', () => {
    expect(particles('calm', 1, true)).toEqual([]);
    expect(particles('asking', 1, true)).toEqual([]);
    expect(particles('stopped', 1, false)).toEqual([]);
    expect(particles('calm', 1, false)).toHaveLength(8);
  });

  it('queues in front of the core while asking', () => {
    const queue = particles('asking', 3.7, false);
    expect(queue.map((p) => p.position[2])).toEqual([-0.05, -0.87, -1.29, -1.71, -2.13, -2.55, -2.97, -3.39].map((z) => expect.closeTo(z, 12)));
    expect(queue.map((p) => p.opacity)).toEqual([0.9, 0.79, 0.68, 0.57, 0.46, 0.35, 0.24, 0.13].map((o) => expect.closeTo(o, 12)));
    expect(queue[0].colour).toEqual([245, 184, 65]);
    expect(queue[1].colour).toEqual([164, 151, 255]);
    expect(queue[2].colour).toEqual([45, 212, 191]);
    expect(queue.every((p) => !p.tail)).toBe(true);
  });

  it('flows from behind through the core while calm, fading at both ends', () => {
    const flow = particles('calm', 0, false);
    // At T = 0, u = j/8.
    expect(flow.map((p) => p.position[2])).toEqual([0, 1, 2, 3, 4, 5, 6, 7].map((j) => expect.closeTo(-2.8 + 4.8 * (j / 8), 12)));
    expect(flow.map((p) => p.opacity)).toEqual([0, 0.625, 1, 1, 1, 1, 1, 0.5].map((o) => expect.closeTo(o, 12)));
    expect(flow[0].colour).toEqual([45, 212, 191]);
    expect(flow.every((p) => p.tail)).toBe(true);
    expect(particlePhase(-1, 0)).toBeCloseTo(0.72, 12);
  });
});

describe('settings', () => {
  it.each([
    ['asking', 'asking'],
    ['stopped', 'stopped'],
    ['calm', 'calm'],
    ['paused', 'calm'],
    [undefined, 'calm'],
  ])('state %s draws as %s', (name, want) => {
    expect(emblemState(name)).toBe(want);
  });

  it.each([
    [3, 2],
    [2, 2],
    [1.5, 1.5],
    [undefined, 1],
    [0, 1],
    [Number.NaN, 1],
  ])('pixel ratio %s becomes %s', (r, want) => {
    expect(pixelRatio(r)).toBe(want);
  });

  it('draws the still frames at 1.3 + 0.016k seconds', () => {
    const times = stillFrameTimes();
    expect(times).toHaveLength(14);
    expect(times[0]).toBeCloseTo(1.3, 12);
    expect(times[13]).toBeCloseTo(1.508, 12);
  });
});
