// "Plan and look": what stays on this device. The licence list, the look,
// and, inside the desktop application, the two sign-in settings. The screen
// makes no call to the service.
import type { VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { LOOKS } from '../../frame/look';
import type { ScreenProps } from '../../frame/screen';
import { screenHeader } from '../../pieces/layout';
import { insideShell } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';
import { readSwitch, writeSwitch, type SwitchName } from './switches';
import '../firstrun/setup.css';

export const NOTICES_PATH = '/third-party-notices.txt';

interface Licences {
  open: boolean;
  text: string | null;
  failed: boolean;
}

function LicenceList({ text }: { text: Lookup }): VNode {
  const [list, setList] = useState<Licences>({ open: false, text: null, failed: false });
  const loading = useRef(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const load = async () => {
    if (loading.current) return;
    loading.current = true;
    let got: string | null = null;
    try {
      const response = await fetch(NOTICES_PATH);
      if (response.ok) got = await response.text();
    } catch {
      got = null;
    } finally {
      loading.current = false;
    }
    if (!live.current) return;
    setList((l) => (got === null ? { ...l, failed: true } : { ...l, text: got, failed: false }));
  };

  const toggle = () => {
    const opening = !list.open;
    // A failed load is tried again at the next opening; a loaded list is
    // never fetched twice.
    setList((l) => ({ ...l, open: opening, failed: opening ? false : l.failed }));
    if (opening && list.text === null) void load();
  };

  return (
    <section class="qz-licences">
      <h2>{text('plan.licences')}</h2>
      <p>{text('plan.licencesLead')}</p>
      <div class="qz-act">
        <button type="button" class="qz-btn sm" aria-expanded={list.open ? 'true' : 'false'} aria-controls="qz-licence-list" aria-describedby="qz-licences-hint" onClick={toggle}>
          {list.open ? text('plan.hideLicences') : text('plan.showLicences')}
        </button>
        <small class="qz-hint" id="qz-licences-hint">
          {text('plan.licencesHint')}
        </small>
      </div>
      <div id="qz-licence-list">
        {list.open && list.failed ? (
          <p class="qz-banner warn" role="alert">
            {text('plan.licencesFailed')}
          </p>
        ) : null}
        {list.open && !list.failed ? (
          <pre class="qz-notices" tabIndex={0} aria-label={text('plan.licences')}>
            {list.text ?? text('plan.loading')}
          </pre>
        ) : null}
      </div>
    </section>
  );
}

interface SwitchProps {
  name: SwitchName;
  children: (box: VNode) => VNode;
}

// One sign-in setting: hidden until read, and kept at its old value when a
// change fails.
function SignInSwitch({ name, children }: SwitchProps): VNode | null {
  const [value, setValue] = useState<boolean | null>(null);
  const [error, setError] = useState('');
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    void readSwitch(name).then((read) => {
      if (live.current) setValue(read);
    });
    return () => {
      live.current = false;
    };
  }, [name]);
  if (value === null) return null;

  const change = async (box: HTMLInputElement) => {
    const wanted = box.checked;
    setError('');
    const failure = await writeSwitch(name, wanted);
    if (!live.current) return;
    if (failure === null) {
      setValue(wanted);
    } else {
      // The box shows the value that still holds.
      box.checked = value;
      setError(failure);
    }
  };

  const box = (
    <input type="checkbox" id={`qz-${name}`} checked={value} onChange={(event) => void change(event.currentTarget)} />
  );
  return (
    <div class="qz-switch" data-switch={name}>
      {children(box)}
      {error !== '' ? (
        <p class="qz-banner warn" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function PlanScreen({ text, look, setLook, showPractice, setShowPractice }: ScreenProps): VNode {
  const shell = insideShell();
  return (
    <div class="scr scr-plan">
      {screenHeader({ title: text('plan.title'), subtitle: text('plan.lead') })}
      <LicenceList text={text} />
      <section class="qz-look">
        <h2>{text('plan.look')}</h2>
        <div role="group" aria-label={text('plan.look')}>
          {LOOKS.map((l) => (
            <button key={l} type="button" class="qz-btn" data-look={l} aria-pressed={look === l ? 'true' : 'false'} onClick={() => setLook?.(l)}>
              {text(`look.${l}`)}
            </button>
          ))}
        </div>
      </section>
      <section class="qz-switch" data-switch="practice">
        <h2>{text('plan.practice')}</h2>
        <label>
          <input
            type="checkbox"
            id="qz-practice"
            checked={showPractice === true}
            aria-describedby="qz-practice-hint"
            onChange={(event) => setShowPractice?.(event.currentTarget.checked)}
          />{' '}
          {text('plan.practiceLine')}
        </label>
        <small class="qz-hint" id="qz-practice-hint">
          {text('plan.practiceHint')}
        </small>
      </section>
      {shell ? (
        <SignInSwitch name="autostart">
          {(box) => (
            <div>
              <h2>{text('plan.autostart')}</h2>
              <label>
                {box} {text('plan.autostartLine')}
              </label>
            </div>
          )}
        </SignInSwitch>
      ) : null}
      {shell ? (
        <SignInSwitch name="signin_notice">
          {(box) => (
            <label>
              {box} {text('plan.notice')}
              {text('plan.noticeSep')}
              {text('plan.noticeLine')}
            </label>
          )}
        </SignInSwitch>
      ) : null}
    </div>
  );
}
