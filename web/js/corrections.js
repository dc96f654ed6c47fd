// What the page says when the robot (the plug-in, or the host for the
// practice match) settles a write on another value than was written, and
// which control the explanation goes next to.

import { Keys, MatchKeys, rangeOf } from './entries.js';
import { formatNumber } from './format.js';

// `refused` names a true the robot turned down, which it does while the
// emergency stop is engaged. A number kept within a range (the control
// table's) is told as out of range.
const onOff = (on, off) => (v) => (v === true ? on : v === false ? off : String(v));
const CORRECTIONS = {
  [Keys.timingHz]: { slot: 'rate', name: 'Tick rate', show: (v) => `${formatNumber(v)} Hz` },
  [Keys.station]: { slot: 'alliance', name: 'Station', show: (v) => formatNumber(v) },
  [Keys.red]: { slot: 'alliance', name: 'Alliance', show: onOff('red', 'blue') },
  [Keys.enabled]: { slot: 'enable', name: 'Robot', show: onOff('enabled', 'disabled'), refused: 'Enabling refused' },
  [Keys.estop]: { slot: 'estop', name: 'Emergency stop', show: onOff('engaged', 'not engaged') },
  [Keys.teleop]: { slot: 'mode', name: 'Teleoperated', show: onOff('selected', 'not selected') },
  [Keys.auto]: { slot: 'mode', name: 'Autonomous', show: onOff('selected', 'not selected') },
  [Keys.test]: { slot: 'mode', name: 'Test', show: onOff('selected', 'not selected') },
  [MatchKeys.running]: { slot: 'match', name: 'Practice match', show: onOff('running', 'not running'), refused: 'Start refused' },
};

// The controls that show an explanation, each in its element "<slot>-correction".
export const CORRECTION_SLOTS = Object.freeze([...new Set(Object.values(CORRECTIONS).map(({ slot }) => slot))]);

const showAny = (v) => (typeof v === 'number' ? formatNumber(v) : JSON.stringify(v));

// Where the explanation of a settled entry is shown: a control's slot, or
// null for an entry no control writes.
export function correctionSlot(key) {
  return CORRECTIONS[key]?.slot ?? null;
}

// The values an explanation stands on, as [key, value, written] triples:
// once the table holds another value for any of them, the explanation no
// longer applies. The written value is no other value: its own update may
// still arrive after the ack, on its way to the settled one.
export function correctionHolds({ key, value, written }) {
  const holds = [[key, value, written]];
  if (CORRECTIONS[key]?.refused && written === true && value === false) holds.push([Keys.estop, true]);
  return holds;
}

// One sentence for an entry of an ack's "settled" list, given what was
// written: "Station 5 is out of range: 3 (kept within 1 to 3)", "Enabling
// refused: the emergency stop is engaged", "Station settled on 3".
export function correctionMessage({ key, written, value, reason }) {
  const known = CORRECTIONS[key];
  const { name, show } = known ?? { name: key, show: showAny };
  if (known?.refused && written === true && value === false && reason) return `${known.refused}: ${reason}`;
  if (rangeOf(key) && typeof written === 'number' && !Number.isNaN(written)) {
    return `${name} ${show(written)} is out of range: ${show(value)}${reason ? ` (${reason})` : ''}`;
  }
  return `${name} settled on ${show(value)}${reason ? `: ${reason}` : ''}`;
}

// What the page asks for when a number field holds no number, before
// anything is sent: "Enter the tick rate as a number from 1 to 100".
export function numberWanted(key) {
  const { min, max } = rangeOf(key);
  const name = CORRECTIONS[key].name.toLowerCase();
  return `Enter the ${name} as a number from ${formatNumber(min)} to ${formatNumber(max)}`;
}
