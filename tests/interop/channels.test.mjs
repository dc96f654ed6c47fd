// channels.test.mjs: the channel protocol's own npm client against the host: channels, messages, parameters, the console rule.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import pkg from '@foxglove/ws-protocol';

import { Host, waitFor } from './host.mjs';

const { FoxgloveClient } = pkg;
const ENABLED = '/sim/DS_CONTROL/mode/enabled?';
const STATION = '/sim/DS_CONTROL/alliance/station';
const MATCH_TIME = '/ostrel/driver_station/match_time';
const decoder = new TextDecoder();

// A client that records what the server sends, in order.
class Recorder {
  channels = new Map(); // topic -> channel
  statuses = [];
  parameterValues = [];
  messages = [];
  serverInfo = null;
  closed = false;

  constructor(url) {
    this.ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
    this.client = new FoxgloveClient({ ws: this.ws });
    this.client.on('serverInfo', (info) => { this.serverInfo = info; });
    this.client.on('status', (s) => this.statuses.push(s));
    this.client.on('advertise', (list) => { for (const c of list) this.channels.set(c.topic, c); });
    this.client.on('unadvertise', (ids) => {
      for (const [topic, c] of this.channels) if (ids.includes(c.id)) this.channels.delete(topic);
    });
    this.client.on('parameterValues', (p) => this.parameterValues.push(p));
    this.client.on('message', (m) => this.messages.push({
      subscriptionId: m.subscriptionId,
      timestamp: m.timestamp,
      payload: JSON.parse(decoder.decode(m.data)),
    }));
    this.client.on('close', () => { this.closed = true; });
  }

  async ready() {
    await waitFor(() => this.serverInfo && this.channels.has(STATION), 5000, 'serverInfo and the channels');
  }

  // Sets parameters with an id and returns the values the server answers with.
  async set(parameters, id) {
    this.client.setParameters(parameters, id);
    const answer = await waitFor(() => this.parameterValues.find((p) => p.id === id), 5000, `the answer to ${id}`);
    return Object.fromEntries(answer.parameters.map((p) => [p.name, p.value]));
  }

  async get(names, id) {
    this.client.getParameters(names, id);
    const answer = await waitFor(() => this.parameterValues.find((p) => p.id === id), 5000, `the answer to ${id}`);
    return Object.fromEntries(answer.parameters.map((p) => [p.name, p.value]));
  }

  close() { this.client.close(); }
}

let host;
before(async () => { host = await Host.start(); });
after(async () => { await host?.stop(); });

test('every key is a channel with a JSON schema of its kind', async () => {
  const c = new Recorder(host.url);
  try {
    await c.ready();
    assert.ok(c.serverInfo.capabilities.includes('parameters'));
    for (const topic of [ENABLED, STATION, MATCH_TIME]) {
      const channel = c.channels.get(topic);
      assert.ok(channel, `${topic} is advertised`);
      assert.equal(channel.encoding, 'json');
      assert.equal(channel.schemaEncoding, 'jsonschema');
      assert.equal(JSON.parse(channel.schema).type, 'object');
    }
    assert.equal(JSON.parse(c.channels.get(ENABLED).schema).properties.value.type, 'boolean');
  } finally {
    c.close();
  }
});

test('a subscriber sees the match time count while enabled, and a set is told its settled value', async () => {
  const c = new Recorder(host.url);
  try {
    await c.ready();
    const sub = c.client.subscribe(c.channels.get(MATCH_TIME).id);
    assert.deepEqual(await c.set([{ name: ENABLED, value: true }], 'enable'), { [ENABLED]: true });
    const counted = await waitFor(() => {
      const times = c.messages.filter((m) => m.subscriptionId === sub && m.payload.value > 0);
      return times.length >= 5 ? times : null;
    }, 5000, 'the match time to count');
    for (let i = 1; i < counted.length; ++i) {
      assert.ok(counted[i].payload.value >= counted[i - 1].payload.value, 'the match time counts up');
      assert.ok(counted[i].timestamp >= counted[i - 1].timestamp, 'stamps follow the changes');
    }
    const nowNs = BigInt(Date.now()) * 1_000_000n;
    assert.ok(counted[0].timestamp > nowNs - 60_000_000_000n && counted[0].timestamp <= nowNs + 1_000_000_000n);

    assert.deepEqual(await c.set([{ name: STATION, value: 5 }], 'station'), { [STATION]: 3 });
    assert.ok(c.statuses.some((s) => s.id === 'station' && /within 1 to 3/.test(s.message)), 'the reason is told');
    assert.deepEqual(await c.get([STATION, MATCH_TIME], 'get'), { [STATION]: 3 }, 'read-only keys are no parameters');
  } finally {
    c.close();
  }
});

test('a write is held to the same rules as our own clients', async () => {
  const c = new Recorder(host.url);
  try {
    await c.ready();
    assert.deepEqual(await c.set([{ name: '/ostrel/driver_station/enabled', value: true }], 'ro'), {});
    assert.ok(c.statuses.some((s) => s.id === 'ro' && s.level === 2 && /^read_only/.test(s.message)));
    assert.deepEqual(await c.set([{ name: '/Ostrel/x', value: 1 }], 'case'), {});
    assert.ok(c.statuses.some((s) => s.id === 'case' && /^read_only/.test(s.message)));
    assert.deepEqual(await c.set([{ name: '/a//b', value: 1 }, { name: '/interop/made', value: [1, 2] }], 'key'),
      { '/interop/made': [1, 2] });
    assert.ok(c.statuses.some((s) => s.id === 'key' && /^bad_key/.test(s.message)));
    await waitFor(() => c.channels.has('/interop/made'), 5000, 'the new key to be advertised');
    assert.deepEqual(JSON.parse(c.channels.get('/interop/made').schema).properties.value.type, 'array');

    c.client.subscribeParameterUpdates([STATION]);
    await c.set([{ name: STATION, value: 2 }], 'two');
    await waitFor(() => c.parameterValues.some((p) => p.id === undefined &&
      p.parameters.some((q) => q.name === STATION && q.value === 2)), 5000, 'a parameter update');
  } finally {
    c.close();
  }
});

test('a client that enabled the robot and goes away disables it', async () => {
  const watcher = new Recorder(host.url);
  const driver = new Recorder(host.url);
  try {
    await watcher.ready();
    await driver.ready();
    watcher.client.subscribeParameterUpdates([ENABLED]);
    assert.deepEqual(await driver.set([{ name: ENABLED, value: true }], 'on'), { [ENABLED]: true });
    driver.ws.terminate(); // no close handshake: a lost console
    let n = 0;
    await waitFor(async () => (await watcher.get([ENABLED], `e${n++}`))[ENABLED] === false, 5000,
      'the robot to be disabled');
  } finally {
    watcher.close();
  }
});

test('bad input is answered with a status and the connection goes on', async () => {
  const c = new Recorder(host.url);
  try {
    await c.ready();
    const bad = [
      'not json',
      '[1,2]',
      '{"op":"nonsense"}',
      '{"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]}',
      '{"op":"subscribe","subscriptions":[{"id":1,"channelId":999999}]}',
      '{"op":"getParameters","parameterNames":"x"}',
      '{"op":"setParameters","parameters":[{"name":"/x","value":{"a":1}}]}',
      '{"op":"advertise","channels":[]}',
    ];
    for (const text of bad) c.ws.send(text);
    c.ws.send(Buffer.from([1, 0, 0, 0, 0]), { binary: true });
    await waitFor(() => c.statuses.filter((s) => s.level === 2).length >= bad.length + 1, 5000, 'a status for each');
    assert.ok(STATION in await c.get([STATION], 'after'));
    assert.equal(c.closed, false);
  } finally {
    c.close();
  }
});

test('a frame past the limit closes the connection with 1009', async () => {
  const ws = new WebSocket(host.url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  const code = await new Promise((resolve, reject) => {
    ws.on('open', () => ws.send('{"op":"getParameters","parameterNames":["' + 'x'.repeat(70_000) + '"]}'));
    ws.on('close', (c) => resolve(c));
    ws.on('error', reject);
  });
  assert.equal(code, 1009);
});

test('an upgrade at / without the subprotocol is refused as before, and our own clients are served', async () => {
  const status = await new Promise((resolve) => {
    const ws = new WebSocket(host.url);
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode));
    ws.on('open', () => resolve('open'));
    ws.on('error', () => {});
  });
  assert.equal(status, 404);
  const ws = new WebSocket(host.zeltoUrl);
  const first = await new Promise((resolve, reject) => {
    ws.on('open', () => ws.send('{"type":"hello","version":1}'));
    ws.on('message', (m) => resolve(JSON.parse(m.toString())));
    ws.on('error', reject);
  });
  ws.close();
  assert.equal(first.type, 'snapshot');
});
