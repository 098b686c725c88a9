// What the first run's buttons do: the scan and protect-all tool runs, the
// practice question and its answer.
import { useEffect, useRef, useState } from 'preact/hooks';

import { apiPath } from '../../shell/api-path';
import { runCli, serviceCall } from '../../shell/bridge';
import { notCoveredIds } from '../agents/results';
import type { Step } from './flow';
import { runTool, type ProtectResult, type ToolResult } from './tool';

export type Busy = 'scan' | 'protect' | 'demo' | null;

export interface FirstRunRun {
  result: ToolResult | null;
  // What protect-all reported, with the agents the registry read right after
  // lists as not covered; the step stays until the person has read it.
  protectedAs: { results: ProtectResult[]; notCovered: Set<string> } | null;
  busy: Busy;
  // Why the last tool run failed ("" when it gave no reason), or null.
  failed: string | null;
  requested: boolean;
  tool: (which: 'scan' | 'protect-all') => Promise<void>;
  practice: () => Promise<void>;
  answer: (id: string, yes: boolean) => Promise<void>;
}

export function useFirstRunRun(setStep: (step: Step) => void, pollNow: () => void): FirstRunRun {
  const [result, setResult] = useState<ToolResult | null>(null);
  const [protectedAs, setProtectedAs] = useState<FirstRunRun['protectedAs']>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [requested, setRequested] = useState(false);
  const live = useRef(true);

  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const tool = async (which: 'scan' | 'protect-all') => {
    if (busy !== null) return;
    setBusy(which === 'scan' ? 'scan' : 'protect');
    setFailed(null);
    let reason = '';
    const got = await runTool(runCli, which, (why) => {
      reason = why;
    });
    if (!live.current) return;
    setBusy(null);
    if (got === null) {
      setFailed(reason);
      return;
    }
    if (which === 'scan') {
      setResult(got);
      setProtectedAs(null);
      setStep('protect');
      return;
    }
    let registry: { status: number; json: unknown } | null;
    try {
      registry = await serviceCall('GET', apiPath.agents);
    } catch {
      registry = null;
    }
    if (!live.current) return;
    setProtectedAs({ results: got.results, notCovered: notCoveredIds(registry) });
  };

  const practice = async () => {
    if (busy !== null) return;
    setBusy('demo');
    try {
      await serviceCall('POST', apiPath.demo, {});
      if (!live.current) return;
      setRequested(true);
      pollNow();
    } catch {
      // The question was not asked for, so the button stays.
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const answer = async (id: string, yes: boolean) => {
    try {
      await serviceCall('POST', apiPath.asksAnswer, { id, yes, always: false });
    } catch {
      // The next poll shows whether the answer was taken.
    }
    pollNow();
  };

  return { result, protectedAs, busy, failed, requested, tool, practice, answer };
}
