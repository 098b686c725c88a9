// The sign-in notice's title and body for the first overview of the page.
import { clock } from '../pieces/texts';
import type { Lookup } from '../text/dictionary';
import { pauseEnd } from './pause';
import type { JsonObject } from './screen';

export function signinNotice(overview: JsonObject, text: Lookup): { title: string; body: string } {
  if (overview.killed === true) return { title: text('app.title'), body: text('signin.notice.stopped') };
  const until = pauseEnd(overview);
  if (until !== undefined) {
    return {
      title: text('app.title'),
      body: until === null ? text('signin.notice.pausedOpen') : text('signin.notice.paused', { time: clock(until) }),
    };
  }
  return { title: text('signin.notice.title'), body: text('signin.notice.body') };
}
