// The page's gamepad logic without a browser: what a pad reads as, which
// slot it feeds, and when its changes are written.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  MIN_WRITE_INTERVAL_MS, PadFeed, SlotChoices, changedEntries, dpadAngle, readPad,
} from '../../web/js/gamepads.js';

const button = (pressed) => ({ pressed, value: pressed ? 1 : 0 });

test('the d-pad reads as a hat in steps of 45 degrees', () => {
  const cases = [
    [[0, 0, 0, 0], -1], [[1, 0, 0, 0], 0], [[1, 0, 0, 1], 45], [[0, 0, 0, 1], 90], [[0, 1, 0, 1], 135],
    [[0, 1, 0, 0], 180], [[0, 1, 1, 0], 225], [[0, 0, 1, 0], 270], [[1, 0, 1, 0], 315],
    [[1, 1, 0, 0], -1], [[0, 0, 1, 1], -1], [[1, 1, 1, 1], -1], [[1, 1, 0, 1], 90],
  ];
  for (const [[up, down, left, right], angle] of cases) {
    assert.equal(dpadAngle(up, down, left, right), angle, `up ${up} down ${down} left ${left} right ${right}`);
  }
});

test('a pad reads within the joystick limits', () => {
  const standard = {
    mapping: 'standard',
    axes: [0.12345, -1.5, NaN, 2, -0.0001, 0.9996, ...Array(10).fill(0.5)],
    buttons: [...Array(12).fill(button(false)), button(true), button(false), button(false), button(false),
      ...Array(30).fill(button(true))],
  };
  const r = readPad(standard);
  assert.deepEqual(r.axes.slice(0, 6), [0.123, -1, 0, 1, 0, 1]);
  assert.ok(!Object.is(r.axes[4], -0), 'a resting stick reads 0, not -0');
  assert.equal(r.axes.length, 12);
  assert.equal(r.buttons.length, 32);
  assert.equal(r.buttons[12], true);
  assert.deepEqual(r.povs, [0]);
  // Not in the standard mapping: no hat the browser can tell; buttons may be numbers.
  assert.deepEqual(readPad({ mapping: '', axes: [0.5], buttons: [1, 0, 0.4] }),
    { axes: [0.5], buttons: [true, false, false], povs: [] });
});

test('only changes are written, at most one write per interval, and the last reading is never lost', () => {
  let t = 1000;
  const feed = new PadFeed({ now: () => t });
  const reading = (x, pressed = false) => ({ axes: [x, 0], buttons: [pressed], povs: [-1] });

  assert.deepEqual(feed.poll(0, reading(0)).map((e) => e.key),
    ['/sim/joystick/0/axes', '/sim/joystick/0/buttons', '/sim/joystick/0/povs']);
  t += 1;
  assert.deepEqual(feed.poll(0, reading(0)), [], 'nothing changed');
  assert.deepEqual(feed.poll(0, reading(0.5)), [], 'too soon after the last write');
  t += MIN_WRITE_INTERVAL_MS;
  const later = feed.poll(0, reading(0.5, true));
  assert.deepEqual(later.map((e) => [e.key, e.value]), [['/sim/joystick/0/axes', [0.5, 0]], ['/sim/joystick/0/buttons', [true]]]);

  // A stick moving every millisecond for a second: about 100 writes, and the
  // last position goes out.
  let writes = 0;
  let last = null;
  for (let i = 1; i <= 1000; i++) {
    t += 1;
    const out = feed.poll(1, reading(i / 1000));
    if (out.length > 0) {
      writes++;
      last = out.find((e) => e.key.endsWith('/axes')).value[0];
    }
  }
  assert.ok(writes <= 1000 / MIN_WRITE_INTERVAL_MS + 1, `${writes} writes in a second`);
  assert.ok(writes >= 1000 / MIN_WRITE_INTERVAL_MS - 1, `${writes} writes in a second`);
  t += MIN_WRITE_INTERVAL_MS;
  const final = feed.poll(1, reading(1));
  if (final.length > 0) last = final[0].value[0];
  assert.equal(last, 1);
  feed.reset();
  t += MIN_WRITE_INTERVAL_MS;
  assert.equal(feed.poll(1, reading(1)).length, 3, 'after a reset the whole reading goes out');
});

test('changed entries name each part with its kind', () => {
  assert.deepEqual(changedEntries(4, null, { axes: [0.5], buttons: [true], povs: [90] }), [
    { key: '/sim/joystick/4/axes', kind: 'double[]', value: [0.5] },
    { key: '/sim/joystick/4/buttons', kind: 'boolean[]', value: [true] },
    { key: '/sim/joystick/4/povs', kind: 'double[]', value: [90] },
  ]);
});

test('slot choices: lowest free slot for a new pad, stored choices kept, one pad a slot', () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  const choices = new SlotChoices(storage);
  const a = SlotChoices.padKey({ id: 'Pad', index: 0 });
  const b = SlotChoices.padKey({ id: 'Pad', index: 1 });
  const c = SlotChoices.padKey({ id: 'Stick', index: 2 });
  assert.deepEqual([...choices.assign([a, b]).values()], [0, 1]);
  choices.set(a, 3);
  choices.set(b, null);
  assert.deepEqual([...choices.assign([a, b, c]).values()], [3, null, 0]);
  // Taking a slot another pad held leaves that pad without one.
  choices.set(c, 3);
  assert.equal(choices.get(a), null);
  // Kept for the tab: a new page of it reads the same choices.
  assert.deepEqual([...new SlotChoices(storage).assign([a, b, c]).values()], [null, null, 3]);
  // A store that holds garbage or refuses writes does not break the page.
  const broken = new SlotChoices({ getItem: () => '{not json', setItem: () => { throw new Error('full'); } });
  assert.deepEqual([...broken.assign([a]).values()], [0]);
});
