// Hold-to-confirm: a press must be held for the whole duration before the
// action runs; releasing earlier cancels. The clock and the frame scheduler
// are passed in so the controller can run without a page.

export interface HoldOptions {
  duration?: number;
  now: () => number;
  requestFrame: (callback: () => void) => number;
  cancelFrame: (id: number) => void;
  onProgress?: (progress: number) => void;
  onStop?: () => void;
  onCancel?: () => void;
}

export interface HoldController {
  down: () => void;
  up: () => void;
  holding: () => boolean;
}

export function holdController(options: HoldOptions): HoldController {
  const duration = typeof options.duration === 'number' && options.duration > 0 ? options.duration : 2000;
  let holding = false;
  let start = 0;
  let frame: number | null = null;

  const tick = () => {
    frame = null;
    if (!holding) return;
    const progress = Math.min(1, (options.now() - start) / duration);
    options.onProgress?.(progress);
    if (progress >= 1) {
      holding = false;
      options.onStop?.();
    } else {
      frame = options.requestFrame(tick);
    }
  };

  return {
    down: () => {
      if (holding) return;
      holding = true;
      start = options.now();
      frame = options.requestFrame(tick);
    },
    up: () => {
      if (!holding) return;
      holding = false;
      if (frame !== null) options.cancelFrame(frame);
      frame = null;
      options.onProgress?.(0);
      options.onCancel?.();
    },
    holding: () => holding,
  };
}
