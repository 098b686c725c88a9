// The shell's client module for calling the application's commands. Loaded
// on first use: a page outside the shell never fetches it.
import type {} from './types';

function asError(reason: unknown): Error {
  if (reason instanceof Error) {
    return reason;
  }
  return new Error(typeof reason === 'string' ? reason : String(reason));
}

// Calls one command of the application. The value is the command's JSON
// value; a refusal rejects with an Error whose message is the command's
// error text, whatever form the host handed it in.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.korva;
  if (!handler) {
    throw new Error('not inside the shell');
  }
  try {
    return (await handler.postMessage({ cmd, args })) as T;
  } catch (reason) {
    throw asError(reason);
  }
}
