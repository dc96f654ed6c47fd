// The pure parts of the field, plot and table cards, in Node: rings, alignment, CSV, the key tree, typed values,
// and the page's copies of the robot's keys and the host's read-only prefixes against the C++ sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { REPO } from './helpers.mjs';
import { Ring } from '../../web/js/plot/ring.js';
import { align, toCsv } from '../../web/js/plot/align.js';
import { seriesId, seriesValue } from '../../web/js/plot/series.js';
import { KeyTree } from '../../web/js/tree/model.js';
import { parseValue, showValue } from '../../web/js/tree/values.js';
import { RobotPoseKeys, ROBOT_STATES, READ_ONLY_PREFIXES, underReadOnlyPrefix } from '../../web/js/robot-keys.js';
import { readByConsole, touchesConsole } from '../../web/js/console-prefixes.js';

const ringOf = (capacity, pairs) => {
  const ring = new Ring(capacity);
  for (const [t, v] of pairs) ring.push(t, v);
  return ring;
};
const contents = (ring) => Array.from({ length: ring.length }, (_, i) => [ring.timeAt(i), ring.valueAt(i)]);

test('a ring keeps its newest values in order and finds a time', () => {
  const ring = ringOf(3, [[1, 10], [2, 20], [3, 30], [4, 40], [5, 50]]);
  assert.deepEqual(contents(ring), [[3, 30], [4, 40], [5, 50]]);
  assert.deepEqual([0, 3, 3.5, 5, 6].map((t) => ring.firstAtOrAfter(t)), [0, 0, 1, 2, 3]);
});

test('series line up on shared times, with null where one has no value', () => {
  const a = ringOf(10, [[1, 1], [2, 2], [4, 4]]);
  const b = ringOf(10, [[2, 20], [3, 30], [4, 40]]);
  for (const [what, from, to, options, want] of [
    ['all', 0, 10, {}, [[1, 2, 3, 4], [1, 2, null, 4], [null, 20, 30, 40]]],
    ['a window', 2, 3, {}, [[2, 3], [2, null], [20, 30]]],
    ['held at both ends', 2.5, 5, { held: true }, [[2.5, 3, 4, 5], [2, null, 4, 4], [20, 30, 40, 40]]],
    ['held before any value', 0, 0.5, { held: true }, [[0, 0.5], [null, null], [null, null]]],
    ['nothing', 5, 6, {}, [[], [], []]],
  ]) assert.deepEqual(align([a, b], from, to, null, options), want, what);
});

test('the CSV names each series and keeps every digit and every non-finite value', () => {
  const csv = toCsv(['/a', '/b,"c"'], [[1e9, 1e9 + 0.02], [0.1 + 0.2, null], [NaN, -Infinity]]);
  assert.equal(csv, 'time,seconds,/a,"/b,""c"""\r\n' +
    '2001-09-09T01:46:40.000Z,0.000,0.30000000000000004,NaN\r\n' +
    '2001-09-09T01:46:40.020Z,0.020,,-Infinity\r\n');
});

test('a series reads a number, or one element of a number array', () => {
  for (const [kind, value, index, want] of [
    ['double', 1.5, null, 1.5],
    ['double', 1.5, 0, undefined],
    ['double[]', [0.5, -1], 1, -1],
    ['double[]', [0.5], 1, undefined],
    ['double[]', [0.5], null, undefined],
    ['boolean', true, null, undefined],
    ['string', '1', null, undefined],
  ]) assert.equal(seriesValue(kind, value, index), want, `${kind} ${JSON.stringify(value)} [${index}]`);
  assert.equal(seriesId('/a', 2), '/a[2]');
  assert.equal(seriesId('/a', null), '/a');
});

test('the key tree: folders by prefix, counts, collapsing and a filter in any case', () => {
  const tree = new KeyTree();
  for (const key of ['/sim/b', '/sim/a', '/robot/pose/x', '/robot/pose/y', '/robot/state', '/robot', '/top']) assert.ok(tree.add(key));
  assert.equal(tree.add('/sim/a'), false);
  assert.equal(tree.size, 7);
  const show = (rows) => rows.map((r) => `${' '.repeat(r.depth)}${r.type === 'folder' ? `${r.name}/ ${r.count}${r.open ? '' : ' +'}` : r.name}`);
  for (const [what, options, want] of [
    ['all open', {}, ['robot', 'robot/ 3', ' pose/ 2', '  x', '  y', ' state', 'sim/ 2', ' a', ' b', 'top']],
    ['one shut', { collapsed: new Set(['/robot/pose/']) }, ['robot', 'robot/ 3', ' pose/ 2 +', ' state', 'sim/ 2', ' a', ' b', 'top']],
    ['a filter opens the way and hides the rest', { filter: 'POSE/X', collapsed: new Set(['/robot/']) }, ['robot/ 3', ' pose/ 2', '  x']],
    ['a filter that finds nothing', { filter: 'nothing' }, []],
  ]) assert.deepEqual(show(tree.rows(options)), want, what);
  assert.deepEqual(tree.folders().sort(), ['/robot/', '/robot/pose/', '/sim/']);
});

test('typed values: what each kind takes, and what it refuses', () => {
  for (const [kind, text, want] of [
    ['double', ' 2.5 ', { value: 2.5 }],
    ['double', '-1e-3', { value: -0.001 }],
    ['double', '-Infinity', { value: -Infinity }],
    ['double', 'NaN', { value: NaN }],
    ['double', '0x10', { error: 'Enter a number (NaN, Infinity and -Infinity too).' }],
    ['double', '', { error: 'Enter a number (NaN, Infinity and -Infinity too).' }],
    ['double', '1e999', { error: 'Enter a number (NaN, Infinity and -Infinity too).' }],
    ['boolean', 'True', { value: true }],
    ['boolean', '1', { error: 'Enter true or false.' }],
    ['string', '<b>x</b>', { value: '<b>x</b>' }],
    ['string', 'é'.repeat(2049), { error: 'A string holds at most 4096 bytes.' }],
    ['double[]', '', { value: [] }],
    ['double[]', '0.5, -1, NaN', { value: [0.5, -1, NaN] }],
    ['double[]', '1,,2', { error: 'Element 1 is not a number: separate elements with commas.' }],
    ['double[]', Array(257).fill('0').join(','), { error: 'An array holds at most 256 elements.' }],
    ['boolean[]', 'true, false', { value: [true, false] }],
    ['boolean[]', 'true, 0', { error: 'Element 1 is not true or false: separate elements with commas.' }],
  ]) assert.deepEqual(parseValue(kind, text), want, `${kind} ${text.slice(0, 20)}`);
  assert.equal(showValue('string', 'a"b'), '"a\\"b"');
  assert.equal(showValue('double[]', Array(300).fill(1)).length, 201);
});

const source = (path) => readFileSync(join(REPO, path), 'utf8');

test("the page's robot keys are the robot program's", () => {
  const header = source('plugins/robot/RobotKeys.h');
  const numberKeys = [...header.match(/kNumberKeys\[kNumberKeyCount\] = \{([^}]*)\}/)[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
  const { state, ...numbers } = RobotPoseKeys;
  assert.deepEqual(Object.values(numbers), numberKeys);
  assert.equal(state, header.match(/kStateKey = "([^"]+)"/)[1]);
  const names = [...header.match(/kStateNames\[[^\]]*\] = \{([^}]*)\}/)[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(ROBOT_STATES, names);
});

test("the page's read-only prefixes are the host's, in any case of their letters", () => {
  const host = [...source('platform/ostrelSim/main.cpp').matchAll(/readOnlyPrefixes\.push_back\("([^"]+)"\)/g)].map((m) => m[1]);
  assert.deepEqual([...READ_ONLY_PREFIXES], host);
  for (const [key, want] of [['/robot/pose/x', true], ['/Robot/x', true], ['/OSTREL/a', true], ['/robotics', false], ['/sim/robot/x', false]]) {
    assert.equal(underReadOnlyPrefix(key), want, key);
  }
});

test("every key the console's cards read is under the console's prefixes", () => {
  const dir = join(REPO, 'web', 'js');
  const telemetry = new Set(['robot-keys.js', 'console-prefixes.js', 'field.js', 'plots.js', 'tree.js']);
  const files = [...readdirSync(dir).filter((f) => f.endsWith('.js')), ...readdirSync(join(dir, 'cards')).map((f) => `cards/${f}`)]
    .filter((f) => !telemetry.has(f.split('/').pop()));
  const keys = files.flatMap((f) => [...readFileSync(join(dir, f), 'utf8').matchAll(/'(\/[A-Za-z_][^' ]*)'/g)].map((m) => [f, m[1]]));
  assert.ok(keys.length >= 8, `found ${keys.length} key literals`);
  assert.deepEqual(keys.filter(([, key]) => !readByConsole(key.endsWith('/') ? key : `${key}/`)), []);
  assert.equal(touchesConsole(new Set(['/robot/pose/x', '/soak/1'])), false);
  assert.equal(touchesConsole(new Set(['/robot/pose/x', '/sim/joystick/0/axes'])), true);
});
