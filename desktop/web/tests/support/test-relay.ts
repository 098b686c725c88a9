// The test relay program: a relay on 127.0.0.1 that the real service pairs
// through, with a scripted phone that scans a pairing link on request.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface, type Interface } from 'node:readline';

import { KORVA_TEST_RELAY } from './paths';

export class TestRelay {
  private constructor(
    readonly address: string,
    private readonly child: ChildProcess,
    private readonly lines: Interface,
    private readonly pending: string[],
    private readonly waiters: ((line: string) => void)[],
  ) {}

  // The port, for addresses by the loopback host name.
  get port(): number {
    return Number(new URL(this.address).port);
  }

  // Starts the program and waits for the address it prints.
  static start(): Promise<TestRelay> {
    const child = spawn(KORVA_TEST_RELAY, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: child.stdout! });
    const pending: string[] = [];
    const waiters: ((line: string) => void)[] = [];
    lines.on('line', (line) => {
      const waiter = waiters.shift();
      if (waiter) waiter(line);
      else pending.push(line);
    });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the test relay did not start')), 30_000);
      child.once('exit', (code) => reject(new Error(`the test relay ended with ${code}`)));
      const first = (line: string) => {
        clearTimeout(timer);
        resolve(new TestRelay(line, child, lines, pending, waiters));
      };
      waiters.push(first);
    });
  }

  // A scripted phone scans the link and posts its answer to the relay; the
  // program's reply line ("posted", or "error" and why).
  pair(link: string): Promise<string> {
    const reply = new Promise<string>((resolve) => {
      const line = this.pending.shift();
      if (line !== undefined) resolve(line);
      else this.waiters.push(resolve);
    });
    this.child.stdin!.write(`pair ${link}\n`);
    return reply;
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise<void>((resolve) => this.child.once('exit', () => resolve()));
    this.lines.close();
    this.child.stdin!.end();
    await ended;
  }
}
