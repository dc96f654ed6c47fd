// The entries the console reads and writes, and how their values are shown.

const CONTROL = '/sim/DS_CONTROL';
const ROBOT = '/ostrel/driver_station';

export const Keys = Object.freeze({
  timingHz: `${CONTROL}/timing_hz`,
  teleop: `${CONTROL}/mode/teleop?`,
  auto: `${CONTROL}/mode/auto?`,
  test: `${CONTROL}/mode/test?`,
  enabled: `${CONTROL}/mode/enabled?`,
  estop: `${CONTROL}/mode/estop?`,
  station: `${CONTROL}/alliance/station`,
  red: `${CONTROL}/alliance/red?`,
});

// The practice match the host runs: clients write running? (true starts a
// match, false cancels it), the host publishes the rest read-only.
export const MatchKeys = Object.freeze({
  running: '/sim/practice_match/running?',
  phase: '/ostrel/practice_match/phase',
  timeLeft: '/ostrel/practice_match/time_left',
  result: '/ostrel/practice_match/result',
});

// The robot's own view, published read-only by the host.
export const RobotKeys = Object.freeze({
  enabled: `${ROBOT}/enabled`,
  autonomous: `${ROBOT}/autonomous`,
  test: `${ROBOT}/test`,
  estop: `${ROBOT}/estop`,
  fmsAttached: `${ROBOT}/fms_attached`,
  dsAttached: `${ROBOT}/ds_attached`,
  allianceStationId: `${ROBOT}/alliance_station_id`,
  matchTime: `${ROBOT}/match_time`,
});

// The host publishes the match time in milliseconds, as the HAL keeps it.
export const MATCH_TIME_UNIT_MS = 1;

export const boolean = (key, value) => ({ key, kind: 'boolean', value: Boolean(value) });
export const double = (key, value) => ({ key, kind: 'double', value: Number(value) });

export const MODES = Object.freeze([
  { id: 'teleop', key: Keys.teleop, label: 'Teleoperated' },
  { id: 'auto', key: Keys.auto, label: 'Autonomous' },
  { id: 'test', key: Keys.test, label: 'Test' },
]);

// m:ss.s, truncated to tenths; "—" for anything that is not a finite number.
export function formatClock(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '—';
  const negative = ms < 0;
  const tenths = Math.floor(Math.abs(ms) / 100);
  const minutes = Math.floor(tenths / 600);
  const seconds = Math.floor((tenths % 600) / 10);
  const tenth = tenths % 10;
  return `${negative ? '-' : ''}${minutes}:${String(seconds).padStart(2, '0')}.${tenth}`;
}

// m:ss for a count of whole seconds, as the host counts a match phase down.
export function formatSeconds(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—';
  const whole = Math.ceil(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// Alliance station id 0..5: red 1-3, then blue 1-3. The station (1 to 3)
// of an id, or undefined.
export function stationOfId(id) {
  return typeof id === 'number' && Number.isInteger(id) && id >= 0 && id <= 5 ? (id % 3) + 1 : undefined;
}

export function stationLabel(id) {
  const station = stationOfId(id);
  return station === undefined ? '—' : `${id < 3 ? 'Red' : 'Blue'} ${station}`;
}

export function robotModeLabel(autonomous, test) {
  if (autonomous === undefined && test === undefined) return '—';
  if (autonomous === true) return 'Autonomous';
  if (test === true) return 'Test';
  return 'Teleoperated';
}

export function yesNo(value) {
  if (value === true) return 'Yes';
  if (value === false) return 'No';
  return '—';
}

// A double exactly as held, with every digit it has: "2.9999999999999996".
export function formatExact(value) {
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : formatNumber(value);
}

// Shows a double the way a person reads it: "50", "12.5", "NaN".
export function formatNumber(value) {
  if (typeof value !== 'number') return '—';
  if (Number.isNaN(value)) return 'NaN';
  if (!Number.isFinite(value)) return value > 0 ? '∞' : '−∞';
  return String(Math.round(value * 1000) / 1000);
}

// How the page names each control entry when the robot (the plug-in, or the
// host for the practice match) settles a write on another value, and which
// control the explanation goes next to. `refused` names a true the robot
// turned down, which it does while the emergency stop is engaged; `range`
// marks a number it keeps within bounds.
const onOff = (on, off) => (v) => (v === true ? on : v === false ? off : String(v));
const CORRECTIONS = {
  [Keys.timingHz]: { slot: 'rate', name: 'Tick rate', show: (v) => `${formatNumber(v)} Hz`, range: true },
  [Keys.station]: { slot: 'alliance', name: 'Station', show: (v) => formatNumber(v), range: true },
  [Keys.red]: { slot: 'alliance', name: 'Alliance', show: onOff('red', 'blue') },
  [Keys.enabled]: { slot: 'enable', name: 'Robot', show: onOff('enabled', 'disabled'), refused: 'Enabling refused' },
  [Keys.estop]: { slot: 'estop', name: 'Emergency stop', show: onOff('engaged', 'not engaged') },
  [Keys.teleop]: { slot: 'mode', name: 'Teleoperated', show: onOff('selected', 'not selected') },
  [Keys.auto]: { slot: 'mode', name: 'Autonomous', show: onOff('selected', 'not selected') },
  [Keys.test]: { slot: 'mode', name: 'Test', show: onOff('selected', 'not selected') },
  [MatchKeys.running]: { slot: 'match', name: 'Practice match', show: onOff('running', 'not running'), refused: 'Start refused' },
};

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
  if (known?.range && typeof written === 'number' && !Number.isNaN(written)) {
    return `${name} ${show(written)} is out of range: ${show(value)}${reason ? ` (${reason})` : ''}`;
  }
  return `${name} settled on ${show(value)}${reason ? `: ${reason}` : ''}`;
}
