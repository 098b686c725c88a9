// Keyboard movement across a row of tabs, kept apart from the markup so that
// both screens that use the tab bar share one rule.

// The tab that a key press chooses from `chosen`, or null when the key does
// not move. Right and Left wrap round at both ends. A chosen id that is not
// in the row (a tab that has just disappeared) counts as standing before the
// first tab, so Right goes to the first tab and Left to the last.
export function tabAfterKey(ids: readonly string[], chosen: string, key: string): string | null {
  const n = ids.length;
  if (n === 0) return null;
  const at = ids.indexOf(chosen);
  if (key === 'ArrowRight') return ids[at < 0 ? 0 : (at + 1) % n];
  if (key === 'ArrowLeft') return ids[at <= 0 ? n - 1 : at - 1];
  return null;
}
