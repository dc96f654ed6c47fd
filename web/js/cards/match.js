// The practice-match card: start and cancel, and the host's clock and result.

import { $ } from '../dom.js';
import { MatchKeys, boolean } from '../entries.js';
import { formatSeconds } from '../format.js';
import { PhaseProgress, matchView } from '../match.js';

export function matchCard({ table, online, sendQuietly }) {
  const card = $('match');
  const phase = $('match-phase');
  const countdown = $('match-countdown');
  const countdownLabel = $('match-countdown-label');
  const bar = $('match-progress');
  const status = $('match-status');
  const start = $('match-start');
  const cancel = $('match-cancel');
  const progress = new PhaseProgress();

  start.addEventListener('click', () => sendQuietly([boolean(MatchKeys.running, true)]));
  // The host disables the robot when it cancels the match.
  cancel.addEventListener('click', () => sendQuietly([boolean(MatchKeys.running, false)]));

  return {
    render() {
      const on = online();
      const view = matchView(table);
      card.dataset.phase = view.state;
      card.dataset.result = view.result;
      phase.textContent = view.phaseLabel;
      countdown.textContent = formatSeconds(view.timeLeft);
      countdownLabel.textContent = on ? view.countdownLabel : 'Last known count-down (not connected)';
      bar.style.width = `${100 * progress.update(view)}%`;
      status.textContent = view.resultText;
      start.disabled = !on || !view.canStart;
      cancel.disabled = !on || !view.canCancel;
    },
  };
}
