// The three looks: the document's `data-look` and the stored choice.
import type { Look } from './screen';

export type { Look };
export const LOOKS: readonly Look[] = ['night', 'day', 'midnight'];
const KEY = 'qz-look';

export function asLook(value: unknown): Look {
  return typeof value === 'string' && (LOOKS as readonly string[]).includes(value) ? (value as Look) : 'night';
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function storedLook(): Look {
  try {
    return asLook(storage()?.getItem(KEY));
  } catch {
    return 'night';
  }
}

// Shows a look and stores it; a storage that refuses is ignored, and the
// look still applies for this page's life.
export function applyLook(look: Look): void {
  document.documentElement.setAttribute('data-look', look);
  try {
    storage()?.setItem(KEY, look);
  } catch {
    // Nothing else to do: the choice simply does not survive a reload.
  }
}

const SETUP_KEY = 'qz-setup';

export function setupDone(): boolean {
  try {
    return storage()?.getItem(SETUP_KEY) === 'done';
  } catch {
    return false;
  }
}

export function markSetupDone(): void {
  try {
    storage()?.setItem(SETUP_KEY, 'done');
  } catch {
    // A refused write is ignored; the next start asks again.
  }
}

// Whether Korva has looked for the Agents on this device from this window:
// a finished "Look for my Agents". Until it has, the screens say so rather
// than count what they have not seen.
const LOOKED_KEY = 'qz-looked';

export function hasLooked(): boolean {
  try {
    return storage()?.getItem(LOOKED_KEY) === 'yes';
  } catch {
    return false;
  }
}

export function markLooked(): void {
  try {
    storage()?.setItem(LOOKED_KEY, 'yes');
  } catch {
    // A refused write is ignored: the screens keep saying they have not looked.
  }
}
