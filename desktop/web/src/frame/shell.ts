// The shell commands the frame calls besides the service: the sign-in
// notice's question and quitting. Outside the shell there is no
// application to ask, and these do nothing.
import { insideShell } from '../shell/bridge';

export async function shellCommand(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!insideShell()) return undefined;
  const { invoke } = await import('../shell/commands');
  return invoke(cmd, args);
}
