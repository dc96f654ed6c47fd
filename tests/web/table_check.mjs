// table_check.mjs: holds the page's copy of the control table and of the
// joystick limits against the plug-in's, printed as JSON by the build.
//   node tests/web/table_check.mjs [FILE]     FILE, or standard input when none or "-"
// The JSON: {"entries": [{"key", "kind", "min"?, "max"?, ...}], "joystick": {"maxAxes", ...}}.
// Exit status: 0 when they agree, 1 with a line for each difference, 2 when
// the JSON cannot be read or has another shape.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { CONTROL_TABLE, Keys, rangeOf } from '../../web/js/entries.js';
import { JOYSTICK_LIMITS } from '../../web/js/gamepads.js';

const INDEX_HTML = fileURLToPath(new URL('../../web/index.html', import.meta.url));

// What the page holds: the control entries, the joystick limits, and the
// station buttons index.html has (by their data-station).
export function pageTable(html = readFileSync(INDEX_HTML, 'utf8')) {
  return {
    entries: Object.values(CONTROL_TABLE),
    joystick: JOYSTICK_LIMITS,
    stationRange: rangeOf(Keys.station),
    stationButtons: [...html.matchAll(/data-station="(\d+)"/g)].map((m) => Number(m[1])),
  };
}

const rangeText = (e) => (e.min === undefined && e.max === undefined ? 'no range' : `${e.min} to ${e.max}`);
const bound = (v) => (v === null ? undefined : v);

// Checks the shape of the parsed JSON; throws what is wrong with it.
function entriesOf(table) {
  if (!table || !Array.isArray(table.entries)) throw new Error('no "entries" list');
  if (!table.joystick || typeof table.joystick !== 'object') throw new Error('no "joystick" object');
  return table.entries.map((e, i) => {
    if (!e || typeof e.key !== 'string' || typeof e.kind !== 'string') {
      throw new Error(`entry ${i} has no string "key" and "kind"`);
    }
    return { key: e.key, kind: e.kind, min: bound(e.min), max: bound(e.max) };
  });
}

// Each way `page` differs from `table` (the parsed JSON), a sentence each;
// [] when they agree.
export function tableDifferences(table, page = pageTable()) {
  const theirs = entriesOf(table);
  const out = [];
  const mine = new Map(page.entries.map((e) => [e.key, e]));
  const seen = new Set();
  for (const t of theirs) {
    if (seen.has(t.key)) out.push(`${t.key} is listed twice in the table`);
    seen.add(t.key);
    const p = mine.get(t.key);
    if (!p) {
      out.push(`${t.key} (${t.kind}, ${rangeText(t)}) is missing from the page`);
      continue;
    }
    if (p.kind !== t.kind) out.push(`${t.key} is of kind ${p.kind} in the page, ${t.kind} in the table`);
    if (p.min !== t.min || p.max !== t.max) {
      out.push(`${t.key} has ${rangeText(p)} in the page, ${rangeText(t)} in the table`);
    }
  }
  for (const p of page.entries) {
    if (!seen.has(p.key)) out.push(`${p.key} is in the page but not in the table`);
  }
  for (const [name, value] of Object.entries(page.joystick)) {
    const theirsValue = table.joystick[name];
    if (theirsValue === undefined) out.push(`joystick.${name} is in the page (${value}) but not in the table`);
    else if (theirsValue !== value) out.push(`joystick.${name} is ${value} in the page, ${theirsValue} in the table`);
  }
  const { min, max } = page.stationRange;
  const want = Array.from({ length: max - min + 1 }, (_, i) => min + i);
  if (want.join() !== [...page.stationButtons].sort((a, b) => a - b).join()) {
    const have = page.stationButtons.join(', ') || 'none';
    out.push(`index.html has station buttons ${have}, the range wants ${want.join(', ')}`);
  }
  return out;
}

function main(args) {
  const file = args[0] ?? '-';
  let differences;
  try {
    const text = readFileSync(file === '-' ? 0 : file, 'utf8');
    differences = tableDifferences(JSON.parse(text));
  } catch (err) {
    console.error(`table_check: cannot read the table from ${file === '-' ? 'standard input' : file}: ${err.message}`);
    return 2;
  }
  if (differences.length === 0) return 0;
  console.error('table_check: the page\'s copy (web/js/entries.js, web/js/gamepads.js, web/index.html) '
    + `differs from the table in ${file === '-' ? 'standard input' : file}:`);
  for (const d of differences) console.error(`  ${d}`);
  return 1;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) process.exitCode = main(process.argv.slice(2));
