import { createContext } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { insideShell, listenShell, notifyPerson, runCli, serviceCall, startService } from './shell/bridge';

// What every screen gets from the frame to reach the service and the shell.
export const Shell = createContext({ serviceCall, runCli, startService, notifyPerson, listenShell, insideShell });

type Up = 'checking' | 'ok' | 'down';

export function App() {
  const [up, setUp] = useState<Up>('checking');
  useEffect(() => {
    serviceCall('GET', '/overview').then(
      (reply) => setUp(reply.status === 200 ? 'ok' : 'down'),
      () => setUp('down'),
    );
  }, []);
  return (
    <Shell.Provider value={{ serviceCall, runCli, startService, notifyPerson, listenShell, insideShell }}>
      <main class="shell">
        <h1>Halvion Korva</h1>
        <p data-up={up}>
          <code>{up}</code>
        </p>
      </main>
    </Shell.Provider>
  );
}
