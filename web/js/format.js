// How the page shows the values it reads: numbers, clocks, stations, modes.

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
