// Texts of the frame: navigation, the status and hold control, the quit
// dialog, the service pause switch and banner, notifications, the sign-in
// notice, the version line and the looks. Joined into the one flat
// dictionary. The state words come from the table the tray shares, so the
// page and the tray never name a state differently.
import STATE_WORDS from '../../frame/state-words.json';

export const FRAME_TEXTS: Record<string, string> = {
  'app.title': 'Halvion Korva',

  'nav.label': 'Main',
  'nav.today': 'Today',
  'nav.asks': 'Asks',
  'nav.agents': 'Agents',
  'nav.proof': 'Proof',
  'nav.group.setup': 'Set-up',
  'nav.you': 'Devices',
  'nav.people': 'People',
  'nav.plan': 'Plan and look',
  'frame.notInVersion': 'This part of Korva is not in this version yet. Nothing here changes what your Agents may do.',

  'health.down': 'Korva is not running. Nothing is allowed until it is.',
  'unknown.down': 'Korva is not running, so this cannot be shown.',
  'unknown.checking': 'Reading from Korva…',
  'unknown.asOf': 'Korva is not running. What you see is as of {time}.',

  'state.stopped': STATE_WORDS.stopped.word,
  'state.asking': STATE_WORDS.asking.word,
  'state.second': STATE_WORDS.second.word,
  'state.calm': STATE_WORDS.running.word,
  'state.down': STATE_WORDS.down.word,
  'state.down.tip': 'Korva is not running, so nothing can be paused.',
  'state.stopped.tip': 'Your Agents are stopped. Start them again on Today.',

  'hold.side.hint': 'Hold the mark 2 s to stop every Agent',
  'hold.side.aria': 'Hold for 2 seconds to stop every Agent',

  'notify.ask.title': 'Your turn',
  'notify.ask.full': '{who} wants to: {what}. {where} {wait}',
  // The notification of a new ask describes it with the Asks screen's words.
  'asks.noText': 'Korva has no text for this action.',
  'asks.where': 'Where: {cwd}',
  'asks.whereUnknown': 'Where: the Agent did not say which folder.',

  'signin.notice.stopped': 'Your Agents are stopped. Click to resume.',
  'signin.notice.paused': 'Korva is paused until {time}',
  'signin.notice.pausedOpen': 'Korva is paused until you resume. Click to open.',
  'signin.notice.title': 'Halvion Korva is on',
  'signin.notice.body': 'Watching your Agents. Click to open.',

  'quit.stopped.title': 'Your Agents stay stopped until you open Korva and resume.',
  'quit.stopped.resume': 'Resume and exit',
  'quit.stopped.keep': 'Keep stopped',
  'quit.cancel': 'Cancel',
  'quit.paused.title': 'Korva is paused.',
  'quit.paused.timed': 'The pause keeps running while the app is closed and Korva checks your Agents again at {time}.',
  'quit.paused.open': 'Your Agents run without checks until you open Korva and resume.',
  'quit.now': 'Quit',
  'quit.title': 'Quit Korva: your Agents will run without checks.',
  'quit.body': 'Money, secrets and never rules still stop them. Korva checks again when you open it.',
  'quit.pause': 'Pause instead',

  'korva.active': 'Korva active',
  'korva.active.tip': 'Pause Korva',
  'korva.paused': STATE_WORDS.paused.word,
  'korva.paused.tip': 'Resume',
  'korva.sheet.title': 'Pause Korva',
  'korva.sheet.body': 'Your Agents run without checks (money, secrets and never rules still ask).',
  'korva.pause.1800': '30 minutes',
  'korva.pause.3600': '1 hour',
  'korva.pause.tonight': 'Until tonight',
  'korva.pause.open': 'Until I resume',
  'korva.banner': 'Korva is paused. Your Agents run without checks (money, secrets and never rules still ask).',
  'korva.left': '{time} left',
  'korva.untilResume': 'until you resume',
  'korva.resume': 'Resume',

  'build.short.release': 'v{version}',
  'build.short': 'v{version} · {commit}',
  'build.line': 'Version {version} · build {commit} · built {date}',

  'look.night': 'Night',
  'look.day': 'Day',
  'look.midnight': 'Midnight',
};
