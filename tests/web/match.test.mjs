// The page's logic run in node: the match panel's and the banner's reading
// of the host's entries, the connection's heartbeat, acks and token refusals
// against a model server on a manual clock, and the value helpers.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { Table } from '../../web/js/table.js';
import { matchView, MatchState, PhaseProgress, resultText } from '../../web/js/match.js';
import { MatchKeys, Keys, RobotKeys } from '../../web/js/entries.js';
import { correctionHolds, correctionMessage } from '../../web/js/corrections.js';
import {
  formatClock, formatExact, formatSeconds, stationLabel, stationOfId, robotModeLabel,
} from '../../web/js/format.js';
import {
  Connection, ConnectionState, decodeValue, encodeValue, hashWithoutToken, tokenFromHash, serverUrlFor,
} from '../../web/js/connection.js';
import { Look, statusView } from '../../web/js/status.js';

// Lets every pending promise chain run.
async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
}

function tableWith(values) {
  const table = new Table();
  const kinds = { [MatchKeys.phase]: 'string', [MatchKeys.result]: 'string' };
  const kindOf = (key, value) => kinds[key] ?? (typeof value === 'boolean' ? 'boolean' : 'double');
  table.replace(Object.entries(values).map(([key, value]) => ({ key, kind: kindOf(key, value), value })));
  return table;
}

const match = ({ running = false, phase = 'idle', timeLeft = 0, result = '' } = {}) => tableWith({
  [MatchKeys.running]: running, [MatchKeys.phase]: phase, [MatchKeys.timeLeft]: timeLeft, [MatchKeys.result]: result,
});

describe('the match panel reads the host\'s entries', () => {
  for (const [what, table, want] of [
    ['a host without a practice match', tableWith({}),
      { state: MatchState.UNAVAILABLE, canStart: false, canCancel: false, timeLeft: undefined }],
    ['no match yet', match(),
      { state: MatchState.IDLE, canStart: true, canCancel: false, timeLeft: undefined, resultText: '' }],
    ['a start the host has not taken up yet', match({ running: true }),
      { state: MatchState.STARTING, canStart: false, canCancel: true, timeLeft: undefined }],
    ['autonomous', match({ running: true, phase: 'autonomous', timeLeft: 12 }),
      { state: MatchState.AUTONOMOUS, timeLeft: 12, canStart: false, canCancel: true,
        countdownLabel: 'Practice count-down: time left in autonomous' }],
    ['teleoperated, with the last match\'s result kept out of sight', match({ running: true, phase: 'teleoperated', timeLeft: 135, result: 'completed' }),
      { state: MatchState.TELEOPERATED, timeLeft: 135, resultText: '', result: 'completed' }],
    ['a cancel the host is still carrying out', match({ running: false, phase: 'teleoperated', timeLeft: 3 }),
      { state: MatchState.ENDING, canStart: false, canCancel: false }],
    ['a match ended by the emergency stop', match({ result: 'emergency stop' }),
      { state: MatchState.IDLE, canStart: true, resultText: 'Last match ended by the emergency stop' }],
    ['a phase the page does not know', match({ running: true, phase: 'overtime', timeLeft: 4 }),
      { state: MatchState.STARTING, timeLeft: undefined }],
  ]) {
    test(what, () => {
      const view = matchView(table);
      for (const [field, value] of Object.entries(want)) assert.equal(view[field], value, field);
    });
  }

  test('every result the host writes reads as a sentence, and an unknown one still shows', () => {
    assert.deepEqual(['', 'completed', 'cancelled', 'emergency stop', 'disabled', 'timed out'].map(resultText), [
      '', 'Last match: completed', 'Last match: cancelled', 'Last match ended by the emergency stop',
      'Last match ended: the robot was disabled', 'Last match: timed out',
    ]);
  });

  test('the progress bar measures each phase against the most seconds seen left in it', () => {
    const progress = new PhaseProgress();
    const at = (phase, timeLeft) => progress.update(matchView(match({ running: true, phase, timeLeft })));
    assert.deepEqual([at('autonomous', 4), at('autonomous', 3), at('autonomous', 1)], [0, 0.25, 0.75]);
    // A new phase starts from nothing, even with more seconds than the last.
    assert.deepEqual([at('teleoperated', 10), at('teleoperated', 5)], [0, 0.5]);
    assert.equal(progress.update(matchView(match())), 0);
    // Seen from the middle of a phase, it starts from there.
    assert.equal(at('teleoperated', 6), 0);
  });
});

describe('the banner reads one state from the robot\'s view', () => {
  const CONNECTED = { state: ConnectionState.CONNECTED, retrySeconds: 0, hadToken: false };
  const robot = ({ enabled = false, estop = false, autonomous = false, test = false } = {}) => ({
    [RobotKeys.enabled]: enabled, [RobotKeys.estop]: estop, [RobotKeys.autonomous]: autonomous, [RobotKeys.test]: test,
  });
  const idleMatch = { [MatchKeys.running]: false, [MatchKeys.phase]: 'idle', [MatchKeys.timeLeft]: 0, [MatchKeys.result]: '' };
  const view = (values, { online = true, connection = CONNECTED } = {}) => {
    const table = tableWith(values);
    return statusView({ online, connection, table, match: matchView(table), hasValues: table.keys().length > 0 });
  };

  for (const [what, got, want] of [
    ['disabled', view({ ...robot(), ...idleMatch }),
      { look: Look.DISABLED, headline: 'DISABLED', mode: 'Teleoperated', clock: null, title: 'DISABLED — Drivora driver station' }],
    ['enabled, with its mode', view({ ...robot({ enabled: true, test: true }), ...idleMatch }),
      { look: Look.ENABLED, headline: 'ENABLED', mode: 'Test', title: 'ENABLED · Test — Drivora driver station' }],
    ['enabled in a practice match: its phase and time left', view({
      ...robot({ enabled: true, autonomous: true }), ...idleMatch,
      [MatchKeys.running]: true, [MatchKeys.phase]: 'autonomous', [MatchKeys.timeLeft]: 12 }),
    { look: Look.ENABLED, mode: 'Autonomous', title: 'ENABLED · Autonomous · practice 0:12 left — Drivora driver station',
      clock: { label: 'Practice match, autonomous', time: '0:12', suffix: 'left' } }],
    // The robot's view decides: the control table may still say enabled.
    ['the emergency stop over an enable the table still holds', view({ ...robot({ estop: true }), [Keys.enabled]: true }),
      { look: Look.ESTOP, headline: 'EMERGENCY STOPPED', mode: '' }],
    ['the control table stands in for a host without a view', view({ [Keys.enabled]: true, [Keys.auto]: true }),
      { look: Look.ENABLED, mode: 'Autonomous' }],
    ['no connection, whatever the last values said', view({ ...robot({ enabled: true }) },
      { online: false, connection: { state: ConnectionState.DISCONNECTED, retrySeconds: 3 } }),
    { look: Look.OFFLINE, headline: 'NO CONNECTION', mode: '', clock: null,
      detail: 'Retrying in 3 s. The values below are the last received, not current', title: 'NO CONNECTION — Drivora driver station' }],
    ['no token given', view({}, { online: false, connection: { state: ConnectionState.UNAUTHORIZED, hadToken: false } }),
      { look: Look.OFFLINE, detail: 'The server needs an access token' }],
    ['a token refused', view({}, { online: false, connection: { state: ConnectionState.UNAUTHORIZED, hadToken: true } }),
      { look: Look.OFFLINE, detail: 'The server refused the access token' }],
  ]) {
    test(what, () => {
      for (const [field, value] of Object.entries(want)) assert.deepEqual(got[field], value, field);
    });
  }
});

// A manual clock for the connection's timers. A browser runs the timers of a
// background tab late: `alignMs` makes every timer wait for the next
// multiple of it, as once-a-second and once-a-minute throttling do. While
// frozen no timer runs and nothing is delivered to the page; on resume the
// due timers run first and the frames that waited come after them, the worst
// order for the heartbeat.
class FakeClock {
  t = 0;
  alignMs = 0;
  frozen = false;
  #timers = new Map();
  #nextId = 1;
  #deliveries = [];

  timers = {
    now: () => this.t,
    setTimeout: (fn, ms) => {
      const id = this.#nextId++;
      this.#timers.set(id, { due: this.t + Math.max(0, ms), fn });
      return id;
    },
    clearTimeout: (id) => { this.#timers.delete(id); },
  };

  #runAt(timer) {
    return this.alignMs > 0 ? Math.ceil(timer.due / this.alignMs) * this.alignMs : timer.due;
  }

  // Hands a frame to the page as the network would, a moment after it was
  // sent, or at resume while frozen.
  deliver(fn) {
    if (this.frozen) this.#deliveries.push(fn);
    else queueMicrotask(fn);
  }

  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      await settle();
      if (this.frozen) break;
      let next = null;
      for (const [id, timer] of this.#timers) {
        const at = this.#runAt(timer);
        if (at <= end && (next === null || at < next.at)) next = { id, at, timer };
      }
      if (next === null) break;
      this.#timers.delete(next.id);
      this.t = Math.max(this.t, next.at);
      next.timer.fn();
    }
    this.t = end;
    await settle();
  }

  async resume() {
    this.frozen = false;
    const due = [...this.#timers].filter(([, timer]) => this.#runAt(timer) <= this.t);
    for (const [id, timer] of due) {
      this.#timers.delete(id);
      timer.fn();
    }
    await settle();
    for (const fn of this.#deliveries.splice(0)) fn();
    await settle();
  }
}

// The server side of each socket the connection opens: snapshot, pongs and
// acks, until told to fall silent.
function modelServer(clock) {
  // consoleTimeoutMs: what the snapshot names (null: nothing); opening:
  // false for a server whose kernel takes the connection while the server
  // itself never answers the upgrade.
  // pongDelayMs: how long a pong takes to come back (the other frames come at once).
  const server = {
    sockets: [], received: [], answering: true, settled: [], token: null, consoleTimeoutMs: null, opening: true, pongDelayMs: 0,
  };
  server.WebSocket = class {
    constructor(url) {
      this.url = url;
      this.closed = false;
      server.sockets.push(this);
      if (server.opening) queueMicrotask(() => this.onopen?.());
    }
    // A frame the server sends by itself, such as an update.
    push(message) {
      clock.deliver(() => { if (!this.closed && server.answering) this.onmessage?.({ data: JSON.stringify(message) }); });
    }
    send(text) {
      const msg = JSON.parse(text);
      server.received.push(msg);
      if (!server.answering || this.closed) return;
      let reply = null;
      if (msg.type === 'hello' && server.token !== null && msg.token !== server.token) {
        clock.deliver(() => {
          this.onmessage?.({ data: JSON.stringify({ type: 'error', code: 'unauthorized', message: 'missing or wrong token' }) });
          this.onclose?.({ code: 1008, reason: '' });
        });
        return;
      }
      if (msg.type === 'hello') {
        reply = { type: 'snapshot', entries: [] };
        if (server.consoleTimeoutMs !== null) reply.console_timeout_ms = server.consoleTimeoutMs;
      }
      else if (msg.type === 'ping') {
        reply = { type: 'pong', id: msg.id };
        server.onPing?.();
      }
      else if (msg.type === 'set') reply = { type: 'ack', id: msg.id, applied: msg.entries.length, refused: 0, settled: server.settled };
      if (!reply) return;
      const send = () => clock.deliver(() => { if (!this.closed) this.onmessage?.({ data: JSON.stringify(reply) }); });
      if (reply.type === 'pong' && server.pongDelayMs > 0) clock.timers.setTimeout(send, server.pongDelayMs);
      else send();
    }
    close() { this.closed = true; }
  };
  return server;
}

function connect(clock, server, options = {}) {
  const connection = new Connection({ url: 'ws://127.0.0.1:1/zelto', WebSocketImpl: server.WebSocket, timers: clock.timers, ...options });
  const drops = [];
  connection.addEventListener('state', (e) => {
    if (e.detail.state === ConnectionState.DISCONNECTED) drops.push({ at: clock.t, reason: e.detail.reason });
  });
  connection.start();
  return { connection, drops };
}

const MINUTE = 60_000;

describe('the connection', () => {
  test('says it is a console, and set() resolves with what the writes settled on', async () => {
    const clock = new FakeClock();
    const server = modelServer(clock);
    const { connection } = connect(clock, server);
    await clock.advance(0);
    assert.equal(connection.state, ConnectionState.CONNECTED);
    assert.deepEqual(server.received[0], { type: 'hello', version: 1, name: 'drivora-web', console: true });

    server.settled = [
      { key: Keys.station, kind: 'double', value: 3, reason: 'kept within 1 to 3' },
      { key: Keys.timingHz, kind: 'double', value: 'Infinity' },
    ];
    const ack = await connection.set([{ key: Keys.station, kind: 'double', value: 5 }]);
    assert.deepEqual(ack.settled, [
      { key: Keys.station, kind: 'double', value: 3, reason: 'kept within 1 to 3' },
      { key: Keys.timingHz, kind: 'double', value: Infinity },
    ]);
    assert.deepEqual([ack.applied, ack.refused, ack.errors], [1, 0, []]);
    connection.stop();
  });

  test('a refused token stops the retries until another is given', async () => {
    const clock = new FakeClock();
    const server = modelServer(clock);
    server.token = 'right';
    const { connection, drops } = connect(clock, server);
    const states = [];
    connection.addEventListener('state', (e) => states.push(e.detail));
    await clock.advance(10 * MINUTE);
    assert.equal(connection.state, ConnectionState.UNAUTHORIZED);
    assert.equal(server.sockets.length, 1, 'the same hello would only be refused again');
    assert.deepEqual(drops, []);
    assert.equal(states.at(-1).hadToken, false);

    for (const [token, state, sockets] of [['wrong', ConnectionState.UNAUTHORIZED, 2], ['right', ConnectionState.CONNECTED, 3]]) {
      connection.setToken(token);
      connection.start();
      await clock.advance(10 * MINUTE);
      assert.equal(connection.state, state, token);
      assert.equal(server.sockets.length, sockets, token);
      assert.equal(server.received.filter((m) => m.type === 'hello').at(-1).token, token);
    }
    assert.equal(states.find((s) => s.state === ConnectionState.UNAUTHORIZED && s.hadToken)?.reason, 'missing or wrong token');
    connection.stop();
  });

  // Thirty minutes in each: the heartbeat keeps pinging and never drops the
  // socket, whose loss would disable the robot.
  for (const [what, run] of [
    ['in the foreground', async (clock) => clock.advance(30 * MINUTE)],
    ['with timers throttled to once a second', async (clock) => { clock.alignMs = 1000; await clock.advance(30 * MINUTE); }],
    ['with timers throttled to once a minute', async (clock) => { clock.alignMs = MINUTE; await clock.advance(30 * MINUTE); }],
    ['frozen for ten minutes right after each ping, its answer read after the timers', async (clock, server) => {
      for (let i = 0; i < 3; i++) {
        let froze = false;
        server.onPing = () => { clock.frozen = true; froze = true; server.onPing = null; };
        await clock.advance(MINUTE);
        assert.ok(froze, 'a ping went out');
        await clock.advance(10 * MINUTE);
        await clock.resume();
      }
      await clock.advance(MINUTE);
    }],
    ['frozen between pings', async (clock) => {
      await clock.advance(7_000);
      clock.frozen = true;
      await clock.advance(10 * MINUTE);
      await clock.resume();
      await clock.advance(MINUTE);
    }],
  ]) {
    test(`a healthy connection stays up ${what}`, async () => {
      const clock = new FakeClock();
      const server = modelServer(clock);
      const { connection, drops } = connect(clock, server);
      await clock.advance(0);
      await run(clock, server);
      assert.deepEqual(drops, []);
      assert.equal(connection.state, ConnectionState.CONNECTED);
      assert.equal(server.sockets.length, 1);
      assert.ok(server.received.filter((m) => m.type === 'ping').length >= 3, 'the heartbeat ran');
      connection.stop();
    });
  }

  test('while updates flow no ping goes out, and a quiet spell brings one at once', async () => {
    const clock = new FakeClock();
    const server = modelServer(clock);
    const { connection, drops } = connect(clock, server);
    await clock.advance(0);
    const socket = server.sockets[0];
    const pings = () => server.received.filter((m) => m.type === 'ping').length;
    // An enabled robot's view changes 50 times a second.
    for (let i = 0; i < 500; i++) {
      socket.push({ type: 'update', entries: [{ key: '/ostrel/driver_station/match_time', kind: 'double', value: 20 * i }] });
      await clock.advance(20);
    }
    assert.equal(pings(), 0, 'the updates were answer enough');
    await clock.advance(200);
    assert.equal(pings(), 1, 'a ping after 150 ms without a frame');
    assert.deepEqual(drops, []);
    connection.stop();
  });

  // [what, timers aligned to, the console timeout the snapshot names, the
  // silence limit that applies, the latest the drop may come]
  for (const [what, alignMs, announced, limit, within] of [
    ['in the foreground, at the console timeout the server names', 0, 500, 500, 650],
    ['in the foreground, at a longer console timeout', 0, 2000, 2000, 2150],
    ['in the foreground, from a server that names none', 0, null, 500, 650],
    ['with timers throttled to once a minute', MINUTE, 500, 500, 3 * MINUTE],
  ]) {
    test(`a server that stops answering is dropped, counted from the unanswered ping, ${what}`, async () => {
      const clock = new FakeClock();
      clock.alignMs = alignMs;
      const server = modelServer(clock);
      server.consoleTimeoutMs = announced;
      const { connection, drops } = connect(clock, server);
      await clock.advance(2 * MINUTE + 1);
      assert.equal(connection.silenceLimitMs, limit);
      server.answering = false;
      const silentFrom = clock.t;
      await clock.advance(10 * MINUTE);
      assert.ok(drops.length >= 1, 'the connection was dropped');
      const after = drops[0].at - silentFrom;
      console.log(`heartbeat ${what}: dropped ${after} ms after the server fell silent`);
      assert.match(drops[0].reason, /^the server was silent for \d+ ms$/);
      assert.ok(after >= limit, `not before the silence limit (${after} ms)`);
      assert.ok(after <= within, `within ${within} ms (${after} ms)`);
      assert.ok(server.sockets.length >= 2, 'and it tries again');
      connection.stop();
    });
  }

  test('the round trip is timed from a ping to its pong, and a ping still waiting counts', async () => {
    const clock = new FakeClock();
    const server = modelServer(clock);
    const { connection } = connect(clock, server, { probeMs: 1000 });
    await clock.advance(0);
    assert.equal(connection.roundTripMs, null, 'no figure before the first pong');
    const lastPing = () => server.received.filter((m) => m.type === 'ping').at(-1);
    // [what, pong delay, time after the ping's send to read at, figure]
    for (const [what, delay, readAt, figure] of [
      ['a quick pong', 3, 50, 3],
      ['a pong that waits: its wait so far', 250, 120, 120],
      ['a slow pong, once come', 250, 300, 250],
      ['quick again', 3, 50, 3],
    ]) {
      server.pongDelayMs = delay;
      const before = lastPing();
      for (let i = 0; i < 400 && lastPing() === before; i++) await clock.advance(1);
      assert.notEqual(lastPing(), before, `${what}: a ping went out`);
      const sentAt = clock.t;
      await clock.advance(readAt);
      assert.equal(connection.roundTripMs, figure, what);
      // Past this ping's pong, so the next case times a ping of its own.
      await clock.advance(Math.max(0, delay - readAt) + 1);
      assert.ok(clock.t - sentAt >= delay);
    }
    connection.stop();
    assert.equal(connection.roundTripMs, null, 'no figure without a connection');
  });

  test('a connection that shows the round trip pings once a second while updates flow', async () => {
    const clock = new FakeClock();
    const server = modelServer(clock);
    const { connection, drops } = connect(clock, server, { probeMs: 1000 });
    await clock.advance(0);
    const socket = server.sockets[0];
    const pings = () => server.received.filter((m) => m.type === 'ping').length;
    for (let i = 0; i < 500; i++) {
      socket.push({ type: 'update', entries: [{ key: '/ostrel/driver_station/match_time', kind: 'double', value: 20 * i }] });
      await clock.advance(20);
    }
    // Ten seconds of updates: one ping at the start, then one a second.
    assert.ok(pings() >= 10 && pings() <= 11, `${pings()} pings`);
    assert.ok(connection.roundTripMs !== null && connection.roundTripMs < 20, `figure ${connection.roundTripMs}`);
    assert.deepEqual(drops, []);
    connection.stop();
  });

  test('a server whose kernel takes the connection but that never answers it is given up on', async () => {
    const clock = new FakeClock();
    const server = modelServer(clock);
    server.opening = false;
    const { connection, drops } = connect(clock, server);
    await clock.advance(6000);
    assert.deepEqual(drops.map((d) => [d.at, d.reason]), [[5000, 'no snapshot from the server']]);
    connection.stop();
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

  test('the count-down shows whole seconds as m:ss', () => {
    for (const [seconds, text] of [
      [0, '0:00'], [1, '0:01'], [15, '0:15'], [59.2, '1:00'], [135, '2:15'], [3600, '60:00'],
      [-1, '—'], [NaN, '—'], [Infinity, '—'], [undefined, '—'],
    ]) {
      assert.equal(formatSeconds(seconds), text, `formatSeconds(${seconds})`);
    }
  });

  test('a settled write reads as what the robot did with it, with the host\'s reason', () => {
    for (const [entry, text] of [
      [{ key: Keys.station, written: 5, value: 3, reason: 'kept within 1 to 3' }, 'Station 5 is out of range: 3 (kept within 1 to 3)'],
      [{ key: Keys.timingHz, written: Infinity, value: 100, reason: 'kept within 1 to 100' },
        'Tick rate ∞ Hz is out of range: 100 Hz (kept within 1 to 100)'],
      // NaN is no number out of range: the value stays as it was.
      [{ key: Keys.timingHz, written: NaN, value: 50, reason: 'not a number; the value was left as it was' },
        'Tick rate settled on 50 Hz: not a number; the value was left as it was'],
      [{ key: Keys.enabled, written: true, value: false, reason: 'the emergency stop is engaged' }, 'Enabling refused: the emergency stop is engaged'],
      [{ key: MatchKeys.running, written: true, value: false, reason: 'the emergency stop is engaged' }, 'Start refused: the emergency stop is engaged'],
      [{ key: MatchKeys.running, written: true, value: false }, 'Practice match settled on not running'],
      [{ key: Keys.auto, written: false, value: true, reason: 'one mode is always selected' }, 'Autonomous settled on selected: one mode is always selected'],
      [{ key: '/elsewhere/x', written: 'b', value: 'a' }, '/elsewhere/x settled on "a"'],
    ]) {
      assert.equal(correctionMessage(entry), text);
    }
    // A refusal under the emergency stop stands while both values do.
    assert.deepEqual(correctionHolds({ key: Keys.enabled, written: true, value: false }), [[Keys.enabled, false, true], [Keys.estop, true]]);
    assert.deepEqual(correctionHolds({ key: Keys.station, written: 5, value: 3 }), [[Keys.station, 3, 5]]);
  });

  test('alliance station ids name the colour and station', () => {
    const names = [0, 1, 2, 3, 4, 5].map(stationLabel);
    assert.deepEqual(names, ['Red 1', 'Red 2', 'Red 3', 'Blue 1', 'Blue 2', 'Blue 3']);
    assert.deepEqual([0, 1, 2, 3, 4, 5].map(stationOfId), [1, 2, 3, 1, 2, 3]);
    for (const bad of [-1, 6, 2.5, NaN, undefined]) {
      assert.equal(stationLabel(bad), '—');
      assert.equal(stationOfId(bad), undefined);
    }
    // The control table's value is shown with every digit it holds.
    assert.deepEqual([2.9999999999999996, 3, 0.1 + 0.2, NaN].map(formatExact), ['2.9999999999999996', '3', '0.30000000000000004', 'NaN']);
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
    // Tokens made with the recipe of docs/security.md hold "+", "/" and "=".
    assert.equal(tokenFromHash('#token=a+b/c=='), 'a+b/c==');
    assert.equal(tokenFromHash('#token=100%'), '100%');
    assert.equal(tokenFromHash('#token=a b'), 'a b');
    assert.equal(tokenFromHash('#other=1&token=x'), 'x');
    assert.equal(tokenFromHash(''), null);
    assert.equal(tokenFromHash('#token='), null);
    for (const [hash, rest] of [['#token=s3cret', ''], ['#token=a&view=1', '#view=1'], ['#view=1&token=a+b/c==', '#view=1'], ['', ''], ['#x', '#x']]) {
      assert.equal(hashWithoutToken(hash), rest, hash);
    }
    assert.equal(serverUrlFor({ protocol: 'http:', host: '127.0.0.1:8080' }), 'ws://127.0.0.1:8080/zelto');
    assert.equal(serverUrlFor({ protocol: 'https:', host: 'example.test' }), 'wss://example.test/zelto');
  });
});
