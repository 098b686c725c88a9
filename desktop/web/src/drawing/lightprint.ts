// The record picture: the 32 bytes of a record's SHA-256 digest turned into a
// round figure of rings, rim ticks, a centre hexagon and dots. The geometry is
// computed here as plain numbers so that it can be compared with the
// service's own picture of the same record; `drawLightPrint` only paints it.

export type Point = [number, number];

export interface ColourStop {
  offset: number;
  colour: string;
}

export interface Ring {
  baseRadius: number;
  points: Point[];
  startAngle: number;
  stops: ColourStop[];
  width: number;
}

export interface Tick {
  from: Point;
  to: Point;
  colour: string;
  width: number;
}

export interface LightPrintGeometry {
  side: number;
  h: number;
  mini: boolean;
  ground: { radius: number; focus: Point; outer: number; stops: ColourStop[] };
  rings: Ring[];
  ticks: Tick[];
  hexagon: { radius: number; points: Point[]; fill: string; stroke: string; width: number };
  dots: { centre: Point; radius: number; fill: string }[];
  rim: { radius: number; stroke: string; width: number };
}

// The service uses these rounded constants too; both sides must keep them.
const TURN = 6.2832;
const QUARTER = 1.5708;

function byte(bytes: ArrayLike<number>, i: number): number {
  const b = bytes[i];
  return typeof b === 'number' && Number.isFinite(b) ? b & 0xff : 0;
}

export function lightPrintGeometry(side: number, bytes: ArrayLike<number>, mini: boolean): LightPrintGeometry {
  const S = side;
  const h = S / 2;
  const hue = (byte(bytes, 0) / 255) * 360;
  const rings: Ring[] = [];
  const ringCount = mini ? 4 : 8;
  for (let y = 0; y < ringCount; y++) {
    const w = h * (mini ? 0.2 + 0.16 * y : 0.2 + 0.075 * y);
    const N = 2 + (byte(bytes, y) % 5);
    const M = 5 + (byte(bytes, y + 8) % 7);
    const A1 = (0.065 * h * byte(bytes, y + 16)) / 255;
    const A2 = (0.03 * h * byte(bytes, y + 24)) / 255;
    const phase = (byte(bytes, (3 * y) % 32) / 255) * 6.283;
    const points: Point[] = [];
    for (let k = 0; k <= 240; k++) {
      const theta = (k / 240) * TURN;
      const r = w + A1 * Math.sin(N * theta + phase) + A2 * Math.sin(M * theta - phase);
      points.push([h + r * Math.cos(theta), h + r * Math.sin(theta)]);
    }
    const alpha = Math.round((0.85 - 0.05 * y) * 100) / 100;
    const stops: ColourStop[] = [];
    for (let k = 0; k <= 6; k++) {
      const stopHue = 185 + (150 * byte(bytes, Math.floor(5 * k + 2.8 * y) % 32)) / 255;
      stops.push({ offset: k / 6, colour: `hsla(${stopHue}, 90%, ${k % 2 === 0 ? 62 : 76}%, ${alpha})` });
    }
    rings.push({ baseRadius: w, points, startAngle: (hue * Math.PI) / 180 + 0.4 * y, stops, width: (mini ? 0.025 : 0.007) * S });
  }

  const ticks: Tick[] = [];
  if (!mini) {
    for (let j = 0; j < 64; j++) {
      const b = byte(bytes, j >> 1);
      const v = j % 2 === 0 ? b >> 4 : b & 15;
      const angle = (j / 64) * TURN - QUARTER;
      const inner = 0.83 * h;
      const outer = inner + 0.025 * h + (0.09 * h * v) / 15;
      ticks.push({
        from: [h + inner * Math.cos(angle), h + inner * Math.sin(angle)],
        to: [h + outer * Math.cos(angle), h + outer * Math.sin(angle)],
        colour: `hsla(${185 + 10 * v}, 90%, ${60 + 2 * v}%, 0.95)`,
        width: 0.008 * S,
      });
    }
  }

  const hexRadius = (mini ? 0.16 : 0.1) * h;
  const hexPoints: Point[] = [];
  for (let k = 0; k < 6; k++) {
    const angle = (Math.PI / 3) * k - Math.PI / 6;
    hexPoints.push([h + hexRadius * Math.cos(angle), h + hexRadius * Math.sin(angle)]);
  }

  const dots: LightPrintGeometry['dots'] = [];
  if (!mini) {
    const b1 = byte(bytes, 1);
    for (let k = 0; k < 6; k++) {
      if ((b1 >> k) & 1) {
        const angle = (Math.PI / 3) * k;
        const d = 0.55 * hexRadius;
        dots.push({ centre: [h + d * Math.cos(angle), h + d * Math.sin(angle)], radius: 0.008 * S, fill: '#D8F4FF' });
      }
    }
  }

  return {
    side: S,
    h,
    mini,
    ground: {
      radius: 0.98 * h,
      focus: [h, 0.9 * h],
      outer: h,
      stops: [
        { offset: 0, colour: '#141c45' },
        { offset: 0.75, colour: '#080b1c' },
        { offset: 1, colour: '#05060d' },
      ],
    },
    rings,
    ticks,
    hexagon: { radius: hexRadius, points: hexPoints, fill: 'rgba(216,244,255,.08)', stroke: 'rgba(216,244,255,.7)', width: (mini ? 0.02 : 0.005) * S },
    dots,
    rim: { radius: 0.97 * h, stroke: 'rgba(111,134,255,.35)', width: 0.004 * S },
  };
}

function path(ctx: CanvasRenderingContext2D, points: Point[]): void {
  ctx.beginPath();
  points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
  ctx.closePath();
}

export function paintLightPrint(ctx: CanvasRenderingContext2D, g: LightPrintGeometry): void {
  const { h } = g;
  ctx.clearRect(0, 0, g.side, g.side);

  const ground = ctx.createRadialGradient(g.ground.focus[0], g.ground.focus[1], 0, h, h, g.ground.outer);
  for (const stop of g.ground.stops) ground.addColorStop(stop.offset, stop.colour);
  ctx.beginPath();
  ctx.arc(h, h, g.ground.radius, 0, Math.PI * 2);
  ctx.fillStyle = ground;
  ctx.fill();

  for (const ring of g.rings) {
    const conic = ctx.createConicGradient(ring.startAngle, h, h);
    for (const stop of ring.stops) conic.addColorStop(stop.offset, stop.colour);
    path(ctx, ring.points);
    ctx.strokeStyle = conic;
    ctx.lineWidth = ring.width;
    ctx.stroke();
  }

  ctx.lineCap = 'round';
  for (const tick of g.ticks) {
    ctx.beginPath();
    ctx.moveTo(tick.from[0], tick.from[1]);
    ctx.lineTo(tick.to[0], tick.to[1]);
    ctx.strokeStyle = tick.colour;
    ctx.lineWidth = tick.width;
    ctx.stroke();
  }
  ctx.lineCap = 'butt';

  path(ctx, g.hexagon.points);
  ctx.fillStyle = g.hexagon.fill;
  ctx.fill();
  ctx.strokeStyle = g.hexagon.stroke;
  ctx.lineWidth = g.hexagon.width;
  ctx.stroke();

  for (const dot of g.dots) {
    ctx.beginPath();
    ctx.arc(dot.centre[0], dot.centre[1], dot.radius, 0, Math.PI * 2);
    ctx.fillStyle = dot.fill;
    ctx.fill();
  }

  ctx.beginPath();
  ctx.arc(h, h, g.rim.radius, 0, Math.PI * 2);
  ctx.strokeStyle = g.rim.stroke;
  ctx.lineWidth = g.rim.width;
  ctx.stroke();
}

export function drawLightPrint(canvas: HTMLCanvasElement, side: number, bytes: ArrayLike<number>, mini: boolean): void {
  canvas.width = side;
  canvas.height = side;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  paintLightPrint(ctx, lightPrintGeometry(side, bytes, mini));
}
