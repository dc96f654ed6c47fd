// The entries the console reads and writes: the page's one copy of the
// control table (keys, kinds, ranges), and the keys of what the host publishes.
//
// tests/web/table_check.mjs holds CONTROL_TABLE against the plug-in's own
// table, so a key, kind or range changed there fails until it is changed here.

const CONTROL = '/sim/DS_CONTROL';
const ROBOT = '/ostrel/driver_station';

const controlEntry = (path, kind, range = {}) => Object.freeze({ key: `${CONTROL}/${path}`, kind, ...range });

// By the name the page gives each entry. A double with `min` and `max` is
// kept within them by the plug-in; the page's texts about it read them here.
export const CONTROL_TABLE = Object.freeze({
  timingHz: controlEntry('timing_hz', 'double', { min: 1, max: 100 }),
  teleop: controlEntry('mode/teleop?', 'boolean'),
  auto: controlEntry('mode/auto?', 'boolean'),
  test: controlEntry('mode/test?', 'boolean'),
  enabled: controlEntry('mode/enabled?', 'boolean'),
  estop: controlEntry('mode/estop?', 'boolean'),
  station: controlEntry('alliance/station', 'double', { min: 1, max: 3 }),
  red: controlEntry('alliance/red?', 'boolean'),
});

export const Keys = Object.freeze(Object.fromEntries(
  Object.entries(CONTROL_TABLE).map(([name, { key }]) => [name, key])));

const byKey = new Map(Object.values(CONTROL_TABLE).map((entry) => [entry.key, entry]));

// The range a control entry is kept within, as { min, max }; null for an
// entry without one (or no control entry).
export function rangeOf(key) {
  const entry = byKey.get(key);
  return entry?.min === undefined ? null : { min: entry.min, max: entry.max };
}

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
const double = (key, value) => ({ key, kind: 'double', value: Number(value) });

// A write of a control entry, of the kind the control table gives it.
export function controlWrite(key, value) {
  const entry = byKey.get(key);
  if (entry === undefined) throw new TypeError(`${key} is no control entry`);
  return entry.kind === 'boolean' ? boolean(key, value) : double(key, value);
}

export const MODES = Object.freeze([
  { id: 'teleop', key: Keys.teleop, label: 'Teleoperated' },
  { id: 'auto', key: Keys.auto, label: 'Autonomous' },
  { id: 'test', key: Keys.test, label: 'Test' },
]);
