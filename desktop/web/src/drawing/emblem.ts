// Drawing and animating the state emblem on a canvas. The maths live in
// emblem-math; this file paints a frame and decides when frames run.
import {
  CORE,
  STATE_COLOURS,
  barFaces,
  barShade,
  barStep,
  clampStep,
  corePulse,
  emblemState,
  particles,
  pixelRatio,
  project,
  ribbonFaces,
  ribbonShade,
  stillFrameTimes,
  turn,
  turnFace,
  viewAt,
  type EmblemState,
  type Rgb,
  type TurnedFace,
  type Vec3,
} from './emblem-math';

export interface Emblem {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D | null;
  size: number;
  ratio: number;
  state: EmblemState;
  still: boolean;
  bar: number;
}

const RIBBON = ribbonFaces();

function rgba(c: Rgb, a: number): string {
  return `rgba(${c[0]},${c[1]},${c[2]},${a})`;
}

export function setUpEmblem(canvas: HTMLCanvasElement, state: unknown, size: number, ratio: number, still: boolean): Emblem {
  const r = pixelRatio(ratio);
  canvas.width = Math.round(size * r);
  canvas.height = Math.round(size * r);
  canvas.style.width = `${size}px`;
  canvas.style.height = `${size}px`;
  return { canvas, ctx: canvas.getContext('2d'), size, ratio: r, state: emblemState(state), still, bar: 0 };
}

function polygon(ctx: CanvasRenderingContext2D, face: TurnedFace, size: number): void {
  ctx.beginPath();
  face.vertices.forEach((v, i) => {
    const p = project(v, size);
    if (i === 0) ctx.moveTo(p.x, p.y);
    else ctx.lineTo(p.x, p.y);
  });
  ctx.closePath();
}

// Draws one frame at time T (seconds) after a step of d seconds.
export function drawEmblemFrame(em: Emblem, T: number, d: number): void {
  em.bar = barStep(em.bar, em.state, d);
  const ctx = em.ctx;
  if (!ctx) return;
  const S = em.size;
  const C = STATE_COLOURS[em.state];
  const small = S < 56;
  const s = 0.35 * S;
  ctx.setTransform(em.ratio, 0, 0, em.ratio, 0, 0);
  ctx.clearRect(0, 0, S, S);

  const back = ctx.createRadialGradient(S / 2, 0.6 * S, 0, S / 2, 0.6 * S, 0.42 * S);
  back.addColorStop(0, rgba(C, 0.3 + 0.1 * Math.sin(0.9 * T)));
  back.addColorStop(0.55, 'rgba(164,151,255,.10)');
  back.addColorStop(1, 'rgba(0,0,0,0)');
  ctx.fillStyle = back;
  ctx.fillRect(0, 0, S, S);
  const floor = ctx.createRadialGradient(S / 2, 0.82 * S, 0, S / 2, 0.82 * S, 0.3 * S);
  floor.addColorStop(0, rgba(C, 0.35));
  floor.addColorStop(1, rgba(C, 0));
  ctx.fillStyle = floor;
  ctx.fillRect(0, 0.6 * S, S, 0.4 * S);

  const view = viewAt(T);
  const items: { z: number; draw: () => void }[] = [];
  const addFace = (face: TurnedFace, colour: Rgb) => {
    items.push({
      z: face.centre[2],
      draw: () => {
        polygon(ctx, face, S);
        const fill = `rgb(${colour[0]},${colour[1]},${colour[2]})`;
        ctx.fillStyle = fill;
        ctx.strokeStyle = fill;
        ctx.lineWidth = 0.7;
        ctx.fill();
        ctx.stroke();
      },
    });
  };
  for (const face of RIBBON) {
    const turned = turnFace(face, view);
    if (turned) addFace(turned, ribbonShade(turned.normal, turned.t));
  }
  if (em.bar > 0) {
    for (const face of barFaces(em.bar)) {
      const turned = turnFace(face, view);
      if (turned) addFace(turned, barShade(turned.normal));
    }
  }

  const core = turn(CORE, view);
  items.push({
    z: core[2],
    draw: () => {
      const p = project(core, S);
      const K = 0.14 * s * p.k * corePulse(em.state, T);
      const halo = ctx.createRadialGradient(p.x, p.y, 0, p.x, p.y, 2.6 * K);
      halo.addColorStop(0, rgba(C, 0.45));
      halo.addColorStop(1, rgba(C, 0));
      ctx.fillStyle = halo;
      ctx.beginPath();
      ctx.arc(p.x, p.y, 2.6 * K, 0, Math.PI * 2);
      ctx.fill();
      const orb = ctx.createRadialGradient(p.x - 0.3 * K, p.y - 0.3 * K, 0, p.x - 0.3 * K, p.y - 0.3 * K, K);
      orb.addColorStop(0, '#fff');
      orb.addColorStop(0.45, rgba(C, 1));
      orb.addColorStop(1, rgba(C.map((c) => Math.trunc(c * 0.35)) as Rgb, 1));
      ctx.fillStyle = orb;
      ctx.beginPath();
      ctx.arc(p.x, p.y, K, 0, Math.PI * 2);
      ctx.fill();
    },
  });

  for (const particle of particles(em.state, T, small)) {
    const at = turn(particle.position, view);
    items.push({
      z: at[2],
      draw: () => {
        const p = project(at, S);
        const q = 0.032 * s * p.k;
        const o = particle.opacity;
        if (particle.tail) {
          const behind: Vec3 = [particle.position[0], particle.position[1], particle.position[2] - 0.35];
          const t = project(turn(behind, view), S);
          const line = ctx.createLinearGradient(t.x, t.y, p.x, p.y);
          line.addColorStop(0, rgba(particle.colour, 0));
          line.addColorStop(1, rgba(particle.colour, 0.7 * o));
          ctx.strokeStyle = line;
          ctx.lineWidth = 0.9 * q;
          ctx.lineCap = 'round';
          ctx.beginPath();
          ctx.moveTo(t.x, t.y);
          ctx.lineTo(p.x, p.y);
          ctx.stroke();
          ctx.lineCap = 'butt';
        }
        const head = ctx.createRadialGradient(p.x, p.y, 0, p.x, p.y, 2 * q);
        head.addColorStop(0, `rgba(255,255,255,${o})`);
        head.addColorStop(0.35, rgba(particle.colour, o));
        head.addColorStop(1, rgba(particle.colour, 0));
        ctx.fillStyle = head;
        ctx.beginPath();
        ctx.arc(p.x, p.y, 2 * q, 0, Math.PI * 2);
        ctx.fill();
      },
    });
  }

  items.sort((a, b) => a.z - b.z);
  for (const item of items) item.draw();
}

function drawStillFrames(em: Emblem): void {
  em.bar = 0;
  for (const T of stillFrameTimes()) drawEmblemFrame(em, T, 0.2);
}

// Draws the 14 settling frames so that a stopped emblem shows its bar across.
export function emblemStill(canvas: HTMLCanvasElement, state: unknown, size: number, ratio = 1): Emblem {
  const em = setUpEmblem(canvas, state, size, ratio, true);
  drawStillFrames(em);
  return em;
}

export interface EmblemOptions {
  state: unknown;
  size: number;
  still?: boolean;
  pixelRatio?: number;
}

export interface EmblemControl {
  setState: (state: unknown) => void;
  destroy: () => void;
  animates: boolean;
}

function prefersReducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function screenRatio(): number {
  return pixelRatio(typeof devicePixelRatio === 'number' ? devicePixelRatio : undefined);
}

export function emblemAnimated(canvas: HTMLCanvasElement, options: EmblemOptions): EmblemControl {
  const ratio = options.pixelRatio === undefined ? screenRatio() : pixelRatio(options.pixelRatio);
  const size = options.size;
  const canAnimate = typeof requestAnimationFrame === 'function' && typeof cancelAnimationFrame === 'function';
  if (prefersReducedMotion() || options.still === true || !(size > 32) || !canAnimate) {
    const em = emblemStill(canvas, options.state, size, ratio);
    return {
      setState: (state) => {
        em.state = emblemState(state);
        drawStillFrames(em);
      },
      destroy: () => {},
      animates: false,
    };
  }

  const em = setUpEmblem(canvas, options.state, size, ratio, false);
  drawEmblemFrame(em, 1.3, 0.016);
  const start = performance.now();
  let last = start;
  let frame = 0;
  let inView = true;
  let destroyed = false;

  const tick = () => {
    frame = 0;
    const now = performance.now();
    drawEmblemFrame(em, (now - start) / 1000, clampStep((now - last) / 1000));
    last = now;
    schedule();
  };
  const running = () => !destroyed && inView && document.visibilityState !== 'hidden';
  function schedule(): void {
    if (frame === 0 && running()) frame = requestAnimationFrame(tick);
  }
  const pause = () => {
    if (frame !== 0) cancelAnimationFrame(frame);
    frame = 0;
  };
  const recheck = () => {
    if (running()) {
      last = performance.now();
      schedule();
    } else {
      pause();
    }
  };
  const observer =
    typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => {
          const entry = entries[entries.length - 1];
          if (entry) inView = entry.isIntersecting;
          recheck();
        })
      : null;
  observer?.observe(canvas);
  document.addEventListener('visibilitychange', recheck);
  schedule();

  return {
    setState: (state) => {
      em.state = emblemState(state);
    },
    destroy: () => {
      destroyed = true;
      pause();
      observer?.disconnect();
      document.removeEventListener('visibilitychange', recheck);
    },
    animates: true,
  };
}

export interface StateEmblemOptions {
  state: unknown;
  size: number;
  holding?: boolean;
}

export interface StateEmblemControl {
  canvas: HTMLCanvasElement;
  setHolding: (holding: boolean) => void;
  update: (state: unknown, size: number) => void;
  destroy: () => void;
  animating: () => boolean;
}

const LIVELY_MS = 8000;

// The emblem that the brand mark and the hold controls place inside `host`.
// It animates only while it can be seen and matters: while the document is
// visible and the window has focus, and for 8 s after it appears, while the
// pointer or focus is inside the host, or while a hold runs.
export function stateEmblem(host: HTMLElement, options: StateEmblemOptions): StateEmblemControl {
  const canvas = document.createElement('canvas');
  canvas.setAttribute('aria-hidden', 'true');
  host.appendChild(canvas);
  let state = options.state;
  let size = options.size;
  let holding = options.holding === true;
  let pointerIn = false;
  let focusIn = false;
  let shownAt = performance.now();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let animation: EmblemControl | null = null;
  let stillDrawn = false;

  const wanted = () =>
    document.visibilityState === 'visible' &&
    document.hasFocus() &&
    (performance.now() - shownAt < LIVELY_MS || pointerIn || focusIn || holding);

  const recheck = () => {
    if (wanted()) {
      if (!animation) {
        animation = emblemAnimated(canvas, { state, size });
        stillDrawn = false;
      }
    } else if (animation || !stillDrawn) {
      animation?.destroy();
      animation = null;
      emblemStill(canvas, state, size, screenRatio());
      stillDrawn = true;
    }
  };
  const startOver = () => {
    animation?.destroy();
    animation = null;
    stillDrawn = false;
    shownAt = performance.now();
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(recheck, LIVELY_MS);
    recheck();
  };

  const listeners: [EventTarget, string, (event: Event) => void][] = [
    [host, 'pointerenter', () => ((pointerIn = true), recheck())],
    [host, 'pointerleave', () => ((pointerIn = false), recheck())],
    [host, 'focusin', () => ((focusIn = true), recheck())],
    // Focus moving between elements inside the host stays inside.
    [host, 'focusout', (event: Event) => ((focusIn = host.contains((event as FocusEvent).relatedTarget as Node | null)), recheck())],
    [window, 'focus', recheck],
    [window, 'blur', recheck],
    [document, 'visibilitychange', recheck],
  ];
  for (const [target, name, fn] of listeners) target.addEventListener(name, fn);
  startOver();

  return {
    canvas,
    setHolding: (value) => {
      if (holding !== value) {
        holding = value;
        recheck();
      }
    },
    update: (newState, newSize) => {
      if (newState === state && newSize === size) return;
      state = newState;
      size = newSize;
      startOver();
    },
    destroy: () => {
      if (timer !== undefined) clearTimeout(timer);
      animation?.destroy();
      animation = null;
      for (const [target, name, fn] of listeners) target.removeEventListener(name, fn);
      canvas.remove();
    },
    animating: () => animation?.animates === true,
  };
}
