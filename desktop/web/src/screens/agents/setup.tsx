// The set-up section of the Overview tab: the first run's finding and
// protecting without the guide, which can be run again at any time.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';

import { BUILD } from '../../frame/build';
import type { Lookup } from '../../text/dictionary';
import { apiPath } from '../../shell/api-path';
import { runCli, serviceCall } from '../../shell/bridge';
import { FoundList, KeysCard, ResultTag, runTool, ToolFailed, type ProtectResult, type ToolResult } from '../firstrun/rows';
import { useLive } from './poll';
import { notCoveredIds, resultWord, shownResult, unprotectedCount } from './results';

export function SetupSection({ text }: { text: Lookup }): VNode {
  const [result, setResult] = useState<ToolResult | null>(null);
  const [results, setResults] = useState<ProtectResult[] | null>(null);
  const [busy, setBusy] = useState<'scan' | 'protect' | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [notCovered, setNotCovered] = useState<Set<string>>(new Set());
  const [practice, setPractice] = useState(false);
  const live = useLive();

  const scan = async () => {
    setBusy('scan');
    setFailed(null);
    let reason = '';
    const got = await runTool(runCli, 'scan', (why) => {
      reason = why;
    });
    if (!live()) return;
    if (got === null) {
      setFailed(reason);
    } else {
      setResult(got);
      setResults(null);
      setNotCovered(new Set());
      setPractice(false);
    }
    setBusy(null);
  };

  const protect = async () => {
    setBusy('protect');
    setFailed(null);
    let reason = '';
    const got = await runTool(runCli, 'protect-all', (why) => {
      reason = why;
    });
    if (got === null) {
      if (live()) {
        setFailed(reason);
        setBusy(null);
      }
      return;
    }
    // The registry is read right after, so that an agent Korva only
    // watches is not shown as protected.
    let registry: { status: number; json: unknown } | null;
    try {
      registry = await serviceCall('GET', apiPath.agents);
    } catch {
      registry = null;
    }
    if (!live()) return;
    setNotCovered(notCoveredIds(registry));
    setResult(got);
    setResults(got.results);
    setBusy(null);
  };

  const tryPractice = async () => {
    try {
      await serviceCall('POST', apiPath.demo, {});
    } catch {
      // The line below shows only when the service answered.
      return;
    }
    if (live()) setPractice(true);
  };

  const found = result?.found ?? [];
  const reported = results ?? [];
  return (
    <section class="setup" aria-labelledby="setup-h">
      <h2 id="setup-h">{text('setup.section.title')}</h2>
      <p>{text('setup.section.sentence')}</p>
      <p>
        <button type="button" disabled={busy !== null} aria-describedby="setup-look-h" onClick={() => void scan()}>
          {busy === 'scan' ? text('setup.looking') : text('setup.look')}
        </button>
        <small class="hint" id="setup-look-h">
          {text('setup.lookHint')}
        </small>
      </p>
      {failed !== null ? <ToolFailed reason={failed} text={text} /> : null}
      {result !== null ? (
        <>
          <FoundList
            found={found}
            text={text}
            tagFor={(agent) => {
              const shown = shownResult(agent, reported, notCovered);
              const detail = reported.find((r) => r.id === agent.id)?.detail;
              return shown === null ? null : <ResultTag status={shown} detail={detail} words={(s) => resultWord(s, text)} />;
            }}
          />
          {found.length > 0 ? <p>{text('setup.section.open', { n: unprotectedCount(found, reported) })}</p> : null}
          <KeysCard keys={result.keys} text={text}>
            <p>{text('setup.keysMove')}</p>
          </KeysCard>
          {results === null ? (
            <p>
              <button type="button" class="primary" disabled={busy !== null} aria-describedby="setup-protect-h" onClick={() => void protect()}>
                {busy === 'protect' ? text('setup.protecting') : text('setup.protectAll')}
              </button>
              <small class="hint" id="setup-protect-h">
                {text('setup.protectHint')}
              </small>
            </p>
          ) : (
            <>
              {result?.safeStart !== undefined ? <p>{result.safeStart}</p> : null}
              <p>{text('setup.section.undo')}</p>
              <p>
                <button type="button" aria-describedby="setup-practice-h" onClick={() => void tryPractice()}>
                  {text('setup.section.practice')}
                </button>
                <small class="hint" id="setup-practice-h">
                  {text('setup.practiceHint')}
                </small>
              </p>
              {practice ? <p role="status">{text('setup.section.practiceWaiting')}</p> : null}
            </>
          )}
        </>
      ) : null}
      <p>
        <small>{text('setup.section.build', { ...BUILD })}</small>
      </p>
    </section>
  );
}
