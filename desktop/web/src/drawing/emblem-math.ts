// The state emblem's maths: the arch and the ribbon around it, the view turn
// and projection, face culling and shading, the bar, the core's pulse and the
// light particles. Everything here is plain numbers so the drawing can be
// checked without a canvas.

export type Vec3 = [number, number, number];
export type Rgb = [number, number, number];
export type EmblemState = 'calm' | 'asking' | 'stopped';

export const STATE_COLOURS: Record<EmblemState, Rgb> = {
  calm: [45, 212, 191],
  asking: [245, 184, 65],
  stopped: [255, 122, 102],
};

// Any other state name draws as calm.
export function emblemState(name: unknown): EmblemState {
  return name === 'asking' || name === 'stopped' ? name : 'calm';
}

const TURN = 6.2832;

export function normalise(v: Vec3): Vec3 {
  const len = Math.hypot(v[0], v[1], v[2]);
  return len === 0 ? [0, 0, 0] : [v[0] / len, v[1] / len, v[2] / len];
}

export function dot(a: Vec3, b: Vec3): number {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

function sub(a: Vec3, b: Vec3): Vec3 {
  return [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
}

function cross(a: Vec3, b: Vec3): Vec3 {
  return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
}

export function centre(points: Vec3[]): Vec3 {
  const sum: Vec3 = [0, 0, 0];
  for (const p of points) {
    sum[0] += p[0];
    sum[1] += p[1];
    sum[2] += p[2];
  }
  const n = points.length || 1;
  return [sum[0] / n, sum[1] / n, sum[2] / n];
}

export const LIGHT: Vec3 = normalise([-0.45, 0.8, 0.9]);
export const HALF: Vec3 = normalise([LIGHT[0], LIGHT[1], LIGHT[2] + 1]);
export const EYE: Vec3 = [0, 0, 5];
export const CORE: Vec3 = [0, -0.36, 0];

export interface ArchPoint {
  x: number;
  y: number;
  t: number;
}

// The 45-point centre line: left leg up, half circle over the top, right leg down.
export function archPath(): ArchPoint[] {
  const xy: [number, number][] = [];
  for (let i = 0; i < 9; i++) xy.push([-0.55, -0.8 + (0.88 * i) / 8]);
  for (let k = 1; k <= 27; k++) {
    const angle = Math.PI - (Math.PI * k) / 28;
    xy.push([0.55 * Math.cos(angle), 0.08 + 0.55 * Math.sin(angle)]);
  }
  for (let i = 0; i < 9; i++) xy.push([0.55, 0.08 - (0.88 * i) / 8]);
  return xy.map(([x, y], i) => ({ x, y, t: i / 44 }));
}

export interface Face {
  vertices: Vec3[];
  // A point on the centre line that the face's normal must point away from.
  inner: Vec3;
  t: number;
}

// The ribbon: a ring of 10 vertices around every arch point, quads between
// neighbouring rings, and the two open ends closed by their rings.
export function ribbonFaces(): Face[] {
  const path = archPath();
  const rings: Vec3[][] = path.map((p, i) => {
    const before = path[Math.max(0, i - 1)];
    const after = path[Math.min(path.length - 1, i + 1)];
    const tx = after.x - before.x;
    const ty = after.y - before.y;
    const len = Math.hypot(tx, ty) || 1;
    const nx = -ty / len;
    const ny = tx / len;
    const ring: Vec3[] = [];
    for (let k = 0; k < 10; k++) {
      const q = (k / 10) * TURN;
      ring.push([p.x + nx * 0.095 * Math.cos(q), p.y + ny * 0.095 * Math.cos(q), 0.13 * Math.sin(q)]);
    }
    return ring;
  });
  const faces: Face[] = [];
  for (let i = 0; i + 1 < rings.length; i++) {
    const inner: Vec3 = [(path[i].x + path[i + 1].x) / 2, (path[i].y + path[i + 1].y) / 2, 0];
    for (let k = 0; k < 10; k++) {
      const k1 = (k + 1) % 10;
      faces.push({ vertices: [rings[i][k], rings[i][k1], rings[i + 1][k1], rings[i + 1][k]], inner, t: (path[i].t + path[i + 1].t) / 2 });
    }
  }
  const last = path.length - 1;
  faces.push({ vertices: rings[0], inner: [path[1].x, path[1].y, 0], t: 0 });
  faces.push({ vertices: rings[last], inner: [path[last - 1].x, path[last - 1].y, 0], t: 1 });
  return faces;
}

export function barEase(bar: number): number {
  return 1 - (1 - bar) ** 3;
}

// The bar's height: it comes down from above the arch to cross it low.
export function barZ(bar: number): number {
  return 0.95 - 1.05 * barEase(bar);
}

export function barFaces(bar: number): Face[] {
  const Z = barZ(bar);
  const x0 = -0.5, x1 = 0.5, y0 = Z - 0.055, y1 = Z + 0.055, z0 = -0.08, z1 = 0.08;
  const inner: Vec3 = [0, Z, 0];
  const quad = (a: Vec3, b: Vec3, c: Vec3, d: Vec3): Face => ({ vertices: [a, b, c, d], inner, t: 0 });
  return [
    quad([x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]),
    quad([x0, y0, z0], [x0, y1, z0], [x1, y1, z0], [x1, y0, z0]),
    quad([x0, y1, z0], [x0, y1, z1], [x1, y1, z1], [x1, y1, z0]),
    quad([x0, y0, z0], [x1, y0, z0], [x1, y0, z1], [x0, y0, z1]),
    quad([x0, y0, z0], [x0, y0, z1], [x0, y1, z1], [x0, y1, z0]),
    quad([x1, y0, z0], [x1, y1, z0], [x1, y1, z1], [x1, y0, z1]),
  ];
}

// A negative step counts as 0.
export function barStep(bar: number, state: EmblemState, d: number): number {
  const step = d > 0 ? d : 0;
  return state === 'stopped' ? Math.min(1, bar + 2.2 * step) : Math.max(0, bar - 3 * step);
}

export interface View {
  cosA: number;
  sinA: number;
  cosC: number;
  sinC: number;
}

export function viewAt(T: number): View {
  const a = 0.42 * Math.sin(0.33 * T) + 0.12;
  const c = -0.16 + 0.05 * Math.sin(0.5 * T);
  return { cosA: Math.cos(a), sinA: Math.sin(a), cosC: Math.cos(c), sinC: Math.sin(c) };
}

// Turns about the vertical axis, then about the horizontal one.
export function turn(p: Vec3, v: View): Vec3 {
  const x1 = p[0] * v.cosA + p[2] * v.sinA;
  const z1 = -p[0] * v.sinA + p[2] * v.cosA;
  const y2 = p[1] * v.cosC - z1 * v.sinC;
  const z2 = p[1] * v.sinC + z1 * v.cosC;
  return [x1, y2, z2];
}

export interface Projected {
  x: number;
  y: number;
  k: number;
}

export function project(p: Vec3, size: number): Projected {
  const s = 0.35 * size;
  const k = 5 / (5 - p[2]);
  return { x: size / 2 + p[0] * s * k, y: size / 2 - p[1] * s * k, k };
}

export interface TurnedFace {
  vertices: Vec3[];
  centre: Vec3;
  normal: Vec3;
  t: number;
}

// Turns a face and gives its outward normal, or null when it faces away
// from the eye and is left out.
export function turnFace(face: Face, v: View): TurnedFace | null {
  const vertices = face.vertices.map((p) => turn(p, v));
  const mid = centre(vertices);
  let normal = normalise(cross(sub(vertices[1], vertices[0]), sub(vertices[2], vertices[0])));
  if (dot(normal, sub(mid, turn(face.inner, v))) < 0) normal = [-normal[0], -normal[1], -normal[2]];
  if (dot(normal, sub(EYE, mid)) <= 0) return null;
  return { vertices, centre: mid, normal, t: face.t };
}

const ARCH_START: Rgb = [232, 238, 243];
const ARCH_MIDDLE: Rgb = [45, 212, 191];
const ARCH_END: Rgb = [142, 127, 245];

export function archColour(t: number): Rgb {
  const [from, to, f] = t <= 0.5 ? [ARCH_START, ARCH_MIDDLE, t / 0.5] : [ARCH_MIDDLE, ARCH_END, (t - 0.5) / 0.5];
  return [0, 1, 2].map((i) => from[i] + (to[i] - from[i]) * f) as Rgb;
}

export function ribbonShade(n: Vec3, t: number): Rgb {
  const base = archColour(t);
  const diffuse = Math.max(0, dot(n, LIGHT));
  const shine = Math.max(0, dot(n, HALF)) ** 40;
  const a = Math.min(1, Math.max(0, 0.5 + 0.5 * n[1] + 0.15 * n[0]));
  const rim = Math.exp(-(((n[1] - 0.12) / 0.09) ** 2));
  const g = 0.14 + 0.7 * a * a + 0.26 * diffuse;
  const f = t < 0.15 ? 0.7 : 0.42;
  return base.map((c) => Math.min(255, Math.round(c * g + 255 * f * (0.7 * shine + 0.4 * rim)))) as Rgb;
}

export function barShade(n: Vec3): Rgb {
  const diffuse = Math.max(0, dot(n, LIGHT));
  const shine = 90 * Math.max(0, dot(n, HALF)) ** 24;
  return STATE_COLOURS.stopped.map((c) => Math.min(255, c * (0.45 + 0.5 * diffuse) + shine)) as Rgb;
}

export function corePulse(state: EmblemState, T: number): number {
  return state === 'asking' ? 1 + 0.35 * Math.abs(Math.sin(2.9 * T)) : 1 + 0.1 * Math.sin(1.5 * T);
}

export interface Particle {
  j: number;
  position: Vec3;
  opacity: number;
  colour: Rgb;
  tail: boolean;
}

export function particlePhase(T: number, j: number): number {
  const u = (0.28 * T + j / 8) % 1;
  return u < 0 ? u + 1 : u;
}

// Particles flow through the core while all is calm and queue in front of it
// while an answer is awaited; a small or stopped emblem has none.
export function particles(state: EmblemState, T: number, small: boolean): Particle[] {
  if (small || state === 'stopped') return [];
  const asking = state === 'asking';
  const list: Particle[] = [];
  for (let j = 0; j < 8; j++) {
    const x = 0.13 * Math.sin(2.1 * j);
    const y = -0.36 + 0.09 * Math.cos(1.7 * j);
    let z: number;
    let opacity: number;
    if (asking) {
      z = j === 0 ? -0.05 : -0.45 - 0.42 * j;
      opacity = Math.max(0, 0.9 - 0.11 * j);
    } else {
      const u = particlePhase(T, j);
      z = -2.8 + 4.8 * u;
      opacity = Math.min(1, 5 * u) * Math.min(1, 4 * (1 - u));
    }
    const colour: Rgb = asking && j === 0 ? [245, 184, 65] : j % 2 === 1 ? [164, 151, 255] : [45, 212, 191];
    list.push({ j, position: [x, y, z], opacity, colour, tail: !asking });
  }
  return list;
}

// Steps between animation frames are kept within 0 to 0.05 s so a long
// pause does not make the bar jump.
export function clampStep(d: number): number {
  return Number.isFinite(d) ? Math.min(0.05, Math.max(0, d)) : 0;
}

export const STILL_FRAMES = 14;

export function stillFrameTimes(): number[] {
  return Array.from({ length: STILL_FRAMES }, (_, k) => 1.3 + 0.016 * k);
}

export function pixelRatio(reported: unknown): number {
  return typeof reported === 'number' && Number.isFinite(reported) && reported > 0 ? Math.min(2, reported) : 1;
}
