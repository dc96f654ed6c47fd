// The table check itself: it passes the page against the table the plug-in
// holds today, and names each way a page could drift from it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { pageTable, tableDifferences } from './table_check.mjs';

const FIXTURE = fileURLToPath(new URL('fixtures/control_table.json', import.meta.url));
const CHECK = fileURLToPath(new URL('table_check.mjs', import.meta.url));
const RATE = '/sim/DS_CONTROL/timing_hz';
const STATION = '/sim/DS_CONTROL/alliance/station';
const RED = '/sim/DS_CONTROL/alliance/red?';
const ESTOP = '/sim/DS_CONTROL/mode/estop?';

// The fixture with `change` applied to a copy of it.
function tableWith(change = () => {}) {
  const table = JSON.parse(readFileSync(FIXTURE, 'utf8'));
  change(table, (key) => table.entries.find((e) => e.key === key));
  return table;
}

test('the page agrees with the table the plug-in holds', () => {
  assert.deepEqual(tableDifferences(tableWith()), []);
});

test('each way the page can differ from the table is named', () => {
  const cases = [
    ['a range changed', (t, entry) => { entry(RATE).max = 200; },
      [`${RATE} has 1 to 100 in the page, 1 to 200 in the table`]],
    ['a range dropped', (t, entry) => { delete entry(STATION).min; delete entry(STATION).max; },
      [`${STATION} has 1 to 3 in the page, no range in the table`]],
    ['a range given as nulls', (t, entry) => { entry(STATION).min = null; entry(STATION).max = null; },
      [`${STATION} has 1 to 3 in the page, no range in the table`]],
    ['a range added', (t, entry) => { Object.assign(entry(RED), { min: 0, max: 1 }); },
      [`${RED} has no range in the page, 0 to 1 in the table`]],
    ['a kind changed', (t, entry) => { entry(RATE).kind = 'int'; },
      [`${RATE} is of kind double in the page, int in the table`]],
    ['a key renamed', (t, entry) => { entry(ESTOP).key = '/sim/DS_CONTROL/mode/stop?'; },
      ['/sim/DS_CONTROL/mode/stop? (boolean, no range) is missing from the page',
        `${ESTOP} is in the page but not in the table`]],
    ['an entry added', (t) => { t.entries.push({ key: '/sim/DS_CONTROL/name', kind: 'string', default: '' }); },
      ['/sim/DS_CONTROL/name (string, no range) is missing from the page']],
    ['an entry dropped', (t) => { t.entries = t.entries.filter((e) => e.key !== RED); },
      [`${RED} is in the page but not in the table`]],
    ['an entry listed twice', (t, entry) => { t.entries.push({ ...entry(RED) }); },
      [`${RED} is listed twice in the table`]],
    ['a joystick limit changed', (t) => { t.joystick.maxPovs = 4; },
      ['joystick.maxPovs is 12 in the page, 4 in the table']],
    ['a joystick limit the table does not give', (t) => { delete t.joystick.count; },
      ['joystick.count is in the page (6) but not in the table']],
  ];
  for (const [what, change, want] of cases) {
    assert.deepEqual(tableDifferences(tableWith(change)), want, what);
  }
});

test('index.html needs a station button for each station of the range', () => {
  const html = '<button data-station="1"></button><button data-station="2"></button>';
  assert.deepEqual(tableDifferences(tableWith(), pageTable(html)),
    ['index.html has station buttons 1, 2, the range wants 1, 2, 3']);
});

test('a table of another shape is refused, not passed', () => {
  for (const [what, table, message] of [
    ['no entries', { joystick: {} }, /no "entries" list/],
    ['no joystick limits', { entries: [] }, /no "joystick" object/],
    ['an entry without a kind', { entries: [{ key: RATE }], joystick: {} }, /entry 0 has no string "key" and "kind"/],
  ]) {
    assert.throws(() => tableDifferences(table), message, what);
  }
});

test('run as a program it reads a file or standard input and says what differs', () => {
  const run = (args, input) => spawnSync(process.execPath, [CHECK, ...args], { input, encoding: 'utf8' });
  const fixture = readFileSync(FIXTURE, 'utf8');
  for (const [what, args, input, status, stderr] of [
    ['the fixture by path', [FIXTURE], '', 0, /^$/],
    ['the fixture on standard input', [], fixture, 0, /^$/],
    ['"-" for standard input', ['-'], fixture, 0, /^$/],
    ['a changed range', [], fixture.replace('"max": 100', '"max": 50'),
      1, /differs from the table in standard input:\n {2}\/sim\/DS_CONTROL\/timing_hz has 1 to 100 in the page, 1 to 50/],
    ['no JSON', [], '{', 2, /cannot read the table from standard input/],
    ['no such file', ['/nonexistent/table.json'], '', 2, /cannot read the table from \/nonexistent\/table.json/],
  ]) {
    const result = run(args, input);
    assert.equal(result.status, status, `${what}: ${result.stderr}`);
    assert.match(result.stderr, stderr, what);
  }
});
