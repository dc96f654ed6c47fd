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

// Alliance station id 0..5: red 1-3, then blue 1-3.
export function stationLabel(id) {
  if (typeof id !== 'number' || !Number.isInteger(id) || id < 0 || id > 5) return '—';
  return `${id < 3 ? 'Red' : 'Blue'} ${(id % 3) + 1}`;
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

// Shows a double the way a person reads it: "50", "12.5", "NaN".
export function formatNumber(value) {
  if (typeof value !== 'number') return '—';
  if (Number.isNaN(value)) return 'NaN';
  if (!Number.isFinite(value)) return value > 0 ? '∞' : '−∞';
  return String(Math.round(value * 1000) / 1000);
}

// How the page names a control entry and its values when the plug-in (or the
// host) settles a write on another value than the one sent.
const SETTLED_NAMES = {
  [Keys.timingHz]: ['Tick rate', (v) => `${formatNumber(v)} Hz`],
  [Keys.station]: ['Station', (v) => formatNumber(v)],
  [Keys.red]: ['Alliance', (v) => (v === true ? 'red' : v === false ? 'blue' : String(v))],
  [Keys.enabled]: ['Robot', (v) => (v === true ? 'enabled' : v === false ? 'disabled' : String(v))],
  [Keys.estop]: ['Emergency stop', (v) => (v === true ? 'engaged' : v === false ? 'not engaged' : String(v))],
  [Keys.teleop]: ['Teleoperated', (v) => (v === true ? 'selected' : 'not selected')],
  [Keys.auto]: ['Autonomous', (v) => (v === true ? 'selected' : 'not selected')],
  [Keys.test]: ['Test', (v) => (v === true ? 'selected' : 'not selected')],
  [MatchKeys.running]: ['Practice match', (v) => (v === true ? 'running' : 'not running')],
};

// One line for an entry of an ack's "settled" list, such as
// "Station settled on 3: kept within 1 to 3".
export function settledMessage({ key, value, reason }) {
  const [name, show] = SETTLED_NAMES[key] || [key, (v) => (typeof v === 'number' ? formatNumber(v) : JSON.stringify(v))];
  return `${name} settled on ${show(value)}${reason ? `: ${reason}` : ''}`;
}
