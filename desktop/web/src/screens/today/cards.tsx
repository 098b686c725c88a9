// The Today screen's cards below the hero: the stop card, the week, the
// day's counts, the empty card and the phone reminder.
import type { VNode } from 'preact';

import type { ScreenProps } from '../../frame/screen';
import type { Lookup } from '../../text/dictionary';
import { type TodayCounts, type WeekChart, weekLabel } from './logic';

export function StopCard({ text, resume }: { text: Lookup; resume: () => void }): VNode {
  return (
    <div class="today-card stop">
      <h2>{text('today.stop.title')}</h2>
      <p>{text('today.stop.body')}</p>
      <button type="button" class="qz-btn pri" aria-describedby="today-resume-hint" onClick={resume}>
        {text('today.stop.resume')}
      </button>
      <p id="today-resume-hint" class="today-hint">
        {text('today.stop.resume.hint')}
      </p>
    </div>
  );
}

export function WeekFigure({ chart, text }: { chart: WeekChart; text: Lookup }): VNode {
  return (
    <figure class="today-week">
      <div class="today-bars">
        {chart.heights.map((h, i) => (
          <span class="today-bar" data-count={chart.counts[i]} style={{ height: `${h}%` }} />
        ))}
      </div>
      <figcaption>{weekLabel(chart, text)}</figcaption>
    </figure>
  );
}

export function CountButtons({ counts, text, go }: { counts: TodayCounts; text: Lookup; go: ScreenProps['go'] }): VNode {
  const countButton = (n: number, key: string, target: 'asks' | 'activity') => (
    <button type="button" class="today-count" data-count={key} title={text('today.count.hint')} onClick={() => go(target)}>
      <b>{n}</b> <span>{text(`today.count.${key}`)}</span>
    </button>
  );
  return (
    <div class="today-counts">
      {countButton(counts.allowed, 'allowed', 'activity')}
      {countButton(counts.asked, 'asked', 'activity')}
      {countButton(counts.stopped, 'stopped', 'activity')}
      {countButton(counts.waiting, 'waiting', 'asks')}
    </div>
  );
}

// Before Korva has looked for the Agents, an empty list says nothing about
// what runs on the device, so the card does not say that none is protected.
export function EmptyCard({ text, startFirstRun, looked }: { text: Lookup; startFirstRun: () => void; looked: boolean }): VNode {
  return (
    <div class="today-card empty">
      <h2>{text(looked ? 'today.empty.title' : 'today.empty.title.notLooked')}</h2>
      <p>{text('today.empty.body')}</p>
      <button type="button" class="qz-btn pri" aria-describedby="today-find-hint" onClick={() => startFirstRun()}>
        {text('today.empty.find')}
      </button>
      <p id="today-find-hint" class="today-hint">
        {text('today.empty.find.hint')}
      </p>
    </div>
  );
}

export function PhoneReminder({ text, go }: { text: Lookup; go: ScreenProps['go'] }): VNode {
  return (
    <div class="today-phone" role="status">
      <p>{text('today.phone.none')}</p>
      <button type="button" class="qz-btn" title={text('today.phone.show.hint')} onClick={() => go('devices')}>
        {text('today.phone.show')}
      </button>
    </div>
  );
}
