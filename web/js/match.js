// The practice match as the page shows it, read from the entries the host publishes.
//
// The host runs the match on its own clock (autonomous, then teleoperated,
// then disabled) and ends it when anyone disables or stops the robot, so a
// match goes on, and ends safely, whether or not this page stays open. The
// page only writes running? (Start and Cancel) and shows what the host
// publishes; nothing here keeps time.

import { MatchKeys } from './entries.js';

export const MatchState = Object.freeze({
  UNAVAILABLE: 'unavailable', // the host publishes no practice match
  IDLE: 'idle',
  STARTING: 'starting', // running? is true, the host has not entered a phase yet
  AUTONOMOUS: 'autonomous',
  TELEOPERATED: 'teleoperated',
  ENDING: 'ending', // running? went false, the host is still disabling
});

const PHASE_LABELS = {
  [MatchState.UNAVAILABLE]: 'Not available',
  [MatchState.IDLE]: 'Not running',
  [MatchState.STARTING]: 'Starting…',
  [MatchState.AUTONOMOUS]: 'Autonomous',
  [MatchState.TELEOPERATED]: 'Teleoperated',
  [MatchState.ENDING]: 'Ending…',
};

// What the host's result means to the person at the console.
export function resultText(result) {
  switch (result) {
    case undefined:
    case '': return '';
    case 'completed': return 'Last match: completed';
    case 'cancelled': return 'Last match: cancelled';
    case 'emergency stop': return 'Last match ended by the emergency stop';
    case 'disabled': return 'Last match ended: the robot was disabled';
    default: return `Last match: ${result}`;
  }
}

// Everything the match panel shows, from the mirrored table alone.
export function matchView(table) {
  const running = table.boolean(MatchKeys.running);
  const phase = table.typed(MatchKeys.phase, 'string');
  const timeLeft = table.double(MatchKeys.timeLeft);
  const result = table.typed(MatchKeys.result, 'string');

  let state;
  const inPhase = phase === MatchState.AUTONOMOUS || phase === MatchState.TELEOPERATED;
  if (running === undefined || phase === undefined) state = MatchState.UNAVAILABLE;
  else if (inPhase) state = running === true ? phase : MatchState.ENDING;
  else state = running === true ? MatchState.STARTING : MatchState.IDLE;

  const active = state !== MatchState.IDLE && state !== MatchState.UNAVAILABLE;
  let countdownLabel;
  if (state === MatchState.UNAVAILABLE) countdownLabel = 'This host runs no practice match';
  else if (inPhase && state !== MatchState.ENDING) countdownLabel = `Practice count-down: time left in ${phase}`;
  else countdownLabel = 'Practice count-down: time left in the phase';

  return {
    state,
    phase: inPhase ? phase : null,
    phaseLabel: PHASE_LABELS[state],
    // Only a phase has time left; the host publishes 0 between matches.
    timeLeft: inPhase && typeof timeLeft === 'number' ? timeLeft : undefined,
    countdownLabel,
    result: result ?? '',
    resultText: active ? '' : resultText(result),
    canStart: state === MatchState.IDLE,
    canCancel: active && state !== MatchState.ENDING,
  };
}

// How far the current phase has gone, from 0 to 1. The host publishes the
// seconds left but not the phase lengths, so the length is taken as the most
// seconds seen left in this phase (its full length when the page saw it begin).
export class PhaseProgress {
  #phase = null;
  #longest = 0;

  update(view) {
    if (view.timeLeft === undefined || view.phase === null) {
      this.#phase = null;
      this.#longest = 0;
      return 0;
    }
    if (view.phase !== this.#phase) {
      this.#phase = view.phase;
      this.#longest = 0;
    }
    this.#longest = Math.max(this.#longest, view.timeLeft);
    return this.#longest > 0 ? 1 - view.timeLeft / this.#longest : 0;
  }
}
