// Lines up several series on one time axis for drawing and for CSV.
//
// Values that arrived in one update frame share one time, so series fed
// together share their rows; a series with no value at a row holds null.

// The rows of `rings` from time `from` to `to`, as [times, ...columns].
// `out` (the same shape) is reused when given, to spare the collector.
// With `held`, for drawing, a row at each end holds the value each series
// had then, so a value that has not changed for a while still shows as a
// line; these rows are no values received and stay out of an export.
export function align(rings, from, to, out = null, { held = false } = {}) {
  const columns = out ?? [[], ...rings.map(() => [])];
  for (const column of columns) column.length = 0;
  const times = columns[0];
  const at = rings.map((ring) => ring.firstAtOrAfter(from));
  if (held) heldRow(columns, rings, from, at.map((i) => i - 1));
  for (;;) {
    let next = Infinity;
    for (let s = 0; s < rings.length; s++) {
      if (at[s] < rings[s].length) {
        const t = rings[s].timeAt(at[s]);
        if (t < next) next = t;
      }
    }
    if (next === Infinity || next > to) break;
    times.push(next);
    for (let s = 0; s < rings.length; s++) {
      const ring = rings[s];
      if (at[s] < ring.length && ring.timeAt(at[s]) === next) {
        columns[s + 1].push(ring.valueAt(at[s]));
        at[s]++;
      } else {
        columns[s + 1].push(null);
      }
    }
  }
  if (held) heldRow(columns, rings, to, at.map((i) => i - 1));
  return columns;
}

// A row at `time` of each ring's value at index `last[s]` (null below 0).
function heldRow(columns, rings, time, last) {
  if (columns[0].length > 0 && columns[0][columns[0].length - 1] >= time) return;
  columns[0].push(time);
  for (let s = 0; s < rings.length; s++) columns[s + 1].push(last[s] >= 0 ? rings[s].valueAt(last[s]) : null);
}

// A CSV field: quoted when it holds a comma, a quote or a line break.
function field(text) {
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// Doubles as JSON cannot hold them, and every digit of the rest.
function number(value) {
  if (value === null) return '';
  if (Number.isNaN(value)) return 'NaN';
  if (!Number.isFinite(value)) return value > 0 ? 'Infinity' : '-Infinity';
  return String(value);
}

// The aligned rows as CSV: the time in ISO 8601 (UTC, milliseconds), the
// seconds since the first row, then one column per series. Times are
// seconds since the epoch.
export function toCsv(labels, columns) {
  const [times, ...values] = columns;
  const lines = [['time', 'seconds', ...labels].map(field).join(',')];
  const first = times.length > 0 ? times[0] : 0;
  for (let row = 0; row < times.length; row++) {
    const cells = [new Date(times[row] * 1000).toISOString(), (times[row] - first).toFixed(3)];
    for (const column of values) cells.push(number(column[row]));
    lines.push(cells.join(','));
  }
  return `${lines.join('\r\n')}\r\n`;
}
