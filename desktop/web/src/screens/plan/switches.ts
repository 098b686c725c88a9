// The two sign-in settings are the application's, read and changed through
// its commands. The commands' client is loaded on first use, as the bridge
// does, so a page outside the shell never fetches it.
export type SwitchName = 'autostart' | 'signin_notice';

async function command(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const { invoke } = await import('../../shell/commands');
  return invoke(cmd, args);
}

// The switch's value, or null when it cannot be read: then it is hidden.
export async function readSwitch(name: SwitchName): Promise<boolean | null> {
  try {
    const value = await command(`${name}_get`);
    return typeof value === 'boolean' ? value : null;
  } catch {
    return null;
  }
}

// Null on success, else the command's error text.
export async function writeSwitch(name: SwitchName, on: boolean): Promise<string | null> {
  try {
    await command(`${name}_set`, { on });
    return null;
  } catch (reason) {
    const message = reason instanceof Error ? reason.message : String(reason);
    return message;
  }
}
