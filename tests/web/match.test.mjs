// The page's practice-match logic and value helpers, run in node against a model of the control table.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { Table } from '../../web/js/table.js';
import { PracticeMatch, Phase } from '../../web/js/match.js';
import { Keys, formatClock, stationLabel, robotModeLabel } from '../../web/js/entries.js';
import { decodeValue, encodeValue, tokenFromHash, serverUrlFor } from '../../web/js/connection.js';

// A manual clock: timers run only when advance() passes their time.
class FakeClock {
  t = 0;
  timers = new Map();
  nextId = 1;
  now = () => this.t;
  setTimer = (fn, ms) => {
    const id = this.nextId++;
    this.timers.set(id, { at: this.t + ms, fn });
    return id;
  };
  clearTimer = (id) => { this.timers.delete(id); };
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      await settle();
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && (next === null || timer.at < next[1].at)) next = [id, timer];
      }
      if (next === null) break;
      this.timers.delete(next[0]);
      this.t = next[1].at;
      next[1].fn();
    }
    this.t = end;
    await settle();
  }
}

// Lets every pending promise chain run to its next timer.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

// The control entries with the plug-in's rules: mode buttons are radio
// buttons that disable, enabling is refused while stopped. Writes come back
// to the mirror as updates, asynchronously, as they would over the network.
class ControlModel {
  writes = [];
  onWrite = () => {};
  constructor(table, { estop = false } = {}) {
    this.table = table;
    this.state = { mode: 'teleop', enabled: false, estop };
    table.replace(this.#entries());
  }
  #entries() {
    const { mode, enabled, estop } = this.state;
    return [
      { key: Keys.teleop, kind: 'boolean', value: mode === 'teleop' },
      { key: Keys.auto, kind: 'boolean', value: mode === 'auto' },
      { key: Keys.test, kind: 'boolean', value: mode === 'test' },
      { key: Keys.enabled, kind: 'boolean', value: enabled },
      { key: Keys.estop, kind: 'boolean', value: estop },
    ];
  }
  write = async (entries) => {
    for (const { key, value } of entries) {
      this.writes.push([key.split('/').pop(), value]);
      this.#apply(key, value);
      this.onWrite(key, value);
    }
    await new Promise((resolve) => setImmediate(resolve));
    this.table.apply(this.#entries());
    return { applied: entries.length, refused: 0, errors: [] };
  };
  // A change made by someone else.
  external(key, value) {
    this.#apply(key, value);
    this.table.apply(this.#entries());
  }
  #apply(key, value) {
    const s = this.state;
    const mode = { [Keys.teleop]: 'teleop', [Keys.auto]: 'auto', [Keys.test]: 'test' }[key];
    if (mode) {
      if (value && mode !== s.mode) { s.mode = mode; s.enabled = false; }
    } else if (key === Keys.enabled) {
      s.enabled = s.estop ? false : value;
    } else if (key === Keys.estop) {
      s.estop = value;
      if (value) s.enabled = false;
    }
  }
}

function setup(options = {}) {
  const clock = new FakeClock();
  const table = new Table();
  const model = new ControlModel(table, options);
  const match = new PracticeMatch({
    table, write: model.write, autoMs: 15_000, teleopMs: 135_000, stepTimeoutMs: 3000,
    now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer,
  });
  return { clock, table, model, match };
}

describe('practice match', () => {
  test('runs autonomous, then teleoperated, then disables, through the control entries only', async () => {
    const { clock, model, match } = setup();
    const done = match.start();
    await clock.advance(0);
    assert.equal(match.phase, Phase.AUTO);
    assert.deepEqual(model.writes, [['auto?', true], ['enabled?', true]]);
    assert.deepEqual(model.state, { mode: 'auto', enabled: true, estop: false });
    assert.equal(match.remainingMs(), 15_000);
    assert.equal(match.totalRemainingMs(), 150_000);

    await clock.advance(14_900);
    assert.equal(match.phase, Phase.AUTO);
    assert.equal(match.remainingMs(), 100);

    await clock.advance(100);
    assert.equal(match.phase, Phase.TELEOP);
    assert.deepEqual(model.writes.slice(2), [['teleop?', true], ['enabled?', true]]);
    assert.deepEqual(model.state, { mode: 'teleop', enabled: true, estop: false });
    assert.equal(match.totalRemainingMs(), 135_000);

    await clock.advance(134_999);
    assert.equal(match.phase, Phase.TELEOP);
    await clock.advance(1);
    await done;
    assert.equal(match.phase, Phase.IDLE);
    assert.deepEqual(model.writes.slice(4), [['enabled?', false]]);
    assert.equal(model.state.enabled, false);
    assert.equal(match.result.outcome, 'completed');
  });

  test('start while a match runs does not start a second one', async () => {
    const { clock, model, match } = setup();
    match.start();
    await clock.advance(1000);
    match.start();
    await clock.advance(0);
    assert.equal(model.writes.length, 2);
  });

  test('cancel stops the match: nothing more is written, however long we wait', async () => {
    const { clock, model, match } = setup();
    match.start();
    await clock.advance(5000);
    assert.equal(match.cancel('stopped by test'), true);
    assert.equal(match.phase, Phase.IDLE);
    assert.deepEqual(match.result, { outcome: 'cancelled', message: 'stopped by test' });
    await clock.advance(200_000);
    assert.deepEqual(model.writes, [['auto?', true], ['enabled?', true]]);
    assert.equal(match.cancel(), false, 'a second cancel has nothing to cancel');
  });

  test('cancel while selecting autonomous means the robot is never enabled by the match', async () => {
    const { clock, model, match } = setup();
    match.start();
    assert.equal(match.phase, Phase.STARTING);
    match.cancel();
    await clock.advance(20_000);
    assert.deepEqual(model.writes, [['auto?', true]]);
    assert.equal(model.state.enabled, false);
  });

  test('cancel while switching to teleoperated sends no enable', async () => {
    const { clock, model, match } = setup();
    // Cancelled while the teleoperated press is on its way, before its write-back.
    model.onWrite = (key) => { if (key === Keys.teleop) match.cancel(); };
    match.start();
    await clock.advance(200_000);
    assert.equal(match.result.outcome, 'cancelled');
    assert.equal(model.writes.filter(([k, v]) => k === 'enabled?' && v).length, 1);
    assert.equal(model.state.enabled, false);
  });

  for (const [what, key, value, message] of [
    ['disabled', Keys.enabled, false, /disabled/],
    ['stopped', Keys.estop, true, /emergency stop/],
    ['switched to test', Keys.test, true, /disabled/],
  ]) {
    for (const at of [5000, 60_000]) {
      test(`ends when someone else ${what} the robot (${at / 1000} s in)`, async () => {
        const { clock, model, match } = setup();
        match.start();
        await clock.advance(at);
        const before = model.writes.length;
        model.external(key, value);
        assert.equal(match.phase, Phase.IDLE);
        assert.equal(match.result.outcome, 'cancelled');
        assert.match(match.result.message, message);
        await clock.advance(200_000);
        assert.equal(model.writes.length, before, 'the match writes nothing after it ended');
      });
    }
  }

  test('fails, and goes no further, when the robot cannot be enabled', async () => {
    const { clock, model, match } = setup({ estop: true });
    const done = match.start();
    await clock.advance(2999);
    assert.equal(match.phase, Phase.STARTING);
    await clock.advance(1);
    await done;
    assert.equal(match.phase, Phase.IDLE);
    assert.equal(match.result.outcome, 'failed');
    assert.match(match.result.message, /could not be enabled/);
    await clock.advance(200_000);
    assert.deepEqual(model.writes, [['auto?', true], ['enabled?', true]]);
  });

  test('fails when a write is not delivered', async () => {
    const clock = new FakeClock();
    const table = new Table();
    new ControlModel(table);
    const match = new PracticeMatch({
      table, write: () => Promise.reject(new Error('not connected')),
      now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer,
    });
    await match.start();
    assert.equal(match.result.outcome, 'failed');
    assert.match(match.result.message, /not connected/);
  });
});

describe('values on the page', () => {
  test('clock format m:ss.s truncates to tenths', () => {
    for (const [ms, text] of [
      [0, '0:00.0'], [99, '0:00.0'], [100, '0:00.1'], [59_999, '0:59.9'], [60_000, '1:00.0'],
      [83_456, '1:23.4'], [135_000, '2:15.0'], [600_000, '10:00.0'], [-1500, '-0:01.5'],
      [NaN, '—'], [Infinity, '—'], [undefined, '—'],
    ]) {
      assert.equal(formatClock(ms), text, `formatClock(${ms})`);
    }
  });

  test('alliance station ids name the colour and station', () => {
    const names = [0, 1, 2, 3, 4, 5].map(stationLabel);
    assert.deepEqual(names, ['Red 1', 'Red 2', 'Red 3', 'Blue 1', 'Blue 2', 'Blue 3']);
    for (const bad of [-1, 6, 2.5, NaN, undefined]) assert.equal(stationLabel(bad), '—');
  });

  test('the robot mode comes from the autonomous and test flags', () => {
    assert.equal(robotModeLabel(false, false), 'Teleoperated');
    assert.equal(robotModeLabel(true, false), 'Autonomous');
    assert.equal(robotModeLabel(false, true), 'Test');
    assert.equal(robotModeLabel(undefined, undefined), '—');
  });

  test('non-finite doubles travel as strings and come back as numbers', () => {
    for (const v of [NaN, Infinity, -Infinity]) {
      const wire = JSON.parse(JSON.stringify(encodeValue('double', v)));
      assert.equal(typeof wire, 'string');
      assert.ok(Object.is(decodeValue('double', wire), v));
    }
    assert.equal(encodeValue('double', 0.1 + 0.2), 0.1 + 0.2);
    // A string entry holding "NaN" stays a string.
    assert.equal(decodeValue('string', 'NaN'), 'NaN');
    assert.equal(encodeValue('string', 'Infinity'), 'Infinity');
  });

  test('token and server address come from the page location', () => {
    assert.equal(tokenFromHash('#token=s3cret'), 's3cret');
    assert.equal(tokenFromHash('#token=a%2Bb%3D'), 'a+b=');
    assert.equal(tokenFromHash('#other=1&token=x'), 'x');
    assert.equal(tokenFromHash(''), null);
    assert.equal(tokenFromHash('#token='), null);
    assert.equal(serverUrlFor({ protocol: 'http:', host: '127.0.0.1:8080' }), 'ws://127.0.0.1:8080/zelto');
    assert.equal(serverUrlFor({ protocol: 'https:', host: 'example.test' }), 'wss://example.test/zelto');
  });
});
