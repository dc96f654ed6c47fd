// mcap.test.mjs: the format's own npm reader opens what `zelto record --format mcap` writes, and `zelto play` plays it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import * as mcap from '@mcap/core';

import { Host, paths } from './host.mjs';

const run = promisify(execFile);
const ENABLED = '/sim/DS_CONTROL/mode/enabled?';
const STATION = '/sim/DS_CONTROL/alliance/station';
const MATCH_TIME = '/ostrel/driver_station/match_time';
const decoder = new TextDecoder();

let host;
let dir;
before(async () => {
  host = await Host.start();
  dir = mkdtempSync(join(tmpdir(), 'zelto-mcap-'));
});
after(async () => {
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const zelto = (...args) => run(paths().cli, ['--server', `127.0.0.1:${host.port}`, ...args]);

function readable(bytes) {
  return {
    size: async () => BigInt(bytes.byteLength),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
}

async function record(file, seconds, during) {
  const recorder = zelto('record', '--format', 'mcap', file, '/', '--duration', String(seconds));
  await during();
  await recorder;
  return new Uint8Array(readFileSync(file));
}

test('the reader opens a recording through its summary and decodes every message', async () => {
  const file = join(dir, 'session.mcap');
  const bytes = await record(file, 1.5, async () => {
    await zelto('set', ENABLED, 'true');
    await zelto('set', STATION, '2');
  });
  const reader = await mcap.McapIndexedReader.Initialize({ readable: readable(bytes) });
  const topics = new Map([...reader.channelsById.values()].map((c) => [c.topic, c]));
  for (const t of [ENABLED, STATION, MATCH_TIME]) assert.ok(topics.has(t), `${t} has a channel`);
  const channel = topics.get(STATION);
  assert.equal(channel.messageEncoding, 'json');
  const schema = reader.schemasById.get(channel.schemaId);
  assert.equal(schema.encoding, 'jsonschema');
  assert.equal(JSON.parse(decoder.decode(schema.data)).type, 'object');

  let count = 0;
  const matchTimes = [];
  let lastTime = 0n;
  for await (const m of reader.readMessages()) {
    const payload = JSON.parse(decoder.decode(m.data));
    assert.ok('value' in payload);
    assert.ok(m.logTime >= lastTime, 'messages come in time order');
    lastTime = m.logTime;
    if (reader.channelsById.get(m.channelId).topic === MATCH_TIME) matchTimes.push(payload.value);
    ++count;
  }
  assert.equal(BigInt(count), reader.statistics.messageCount);
  assert.ok(matchTimes.some((v) => v > 0), 'the match time counted while enabled');

  // Seeking by time gives only the messages of that span.
  const start = reader.statistics.messageStartTime;
  const span = [];
  for await (const m of reader.readMessages({ startTime: start + 500_000_000n, topics: [MATCH_TIME] })) span.push(m);
  assert.ok(span.length > 0 && span.every((m) => m.logTime >= start + 500_000_000n));

  // A reader that streams the file checks every CRC on its way.
  const stream = new mcap.McapStreamReader({ validateCrcs: true });
  stream.append(bytes);
  let streamed = 0;
  for (let r; (r = stream.nextRecord()); ) if (r.type === 'Message') ++streamed;
  assert.equal(streamed, count);
  assert.ok(stream.done());
  await zelto('set', ENABLED, 'false');
});

test('play writes an MCAP recording back, and one from elsewhere as far as its topics are keys', async () => {
  // Written by the format's own writer: a JSON channel on a key, one that
  // is not a key, and one of another encoding.
  const chunks = [];
  const writable = { position: () => BigInt(chunks.reduce((n, c) => n + c.byteLength, 0)), write: async (b) => { chunks.push(b.slice()); } };
  const writer = new mcap.McapWriter({ writable });
  await writer.start({ profile: '', library: 'interop test' });
  const schemaId = await writer.registerSchema({ name: 'x', encoding: 'jsonschema', data: new TextEncoder().encode('{}') });
  const key = await writer.registerChannel({ topic: '/interop/played', messageEncoding: 'json', schemaId, metadata: new Map() });
  const notKey = await writer.registerChannel({ topic: 'no key', messageEncoding: 'json', schemaId, metadata: new Map() });
  const other = await writer.registerChannel({ topic: '/interop/cbor', messageEncoding: 'cbor', schemaId: 0, metadata: new Map() });
  const t0 = 1_700_000_000_000_000_000n;
  const add = (channelId, i, text) => writer.addMessage({ channelId, sequence: i, logTime: t0 + BigInt(i) * 100_000_000n,
    publishTime: t0, data: new TextEncoder().encode(text) });
  await add(key, 0, '{"value": 1.5}');
  await add(notKey, 1, '{"value": 2}');
  await add(other, 2, '{"value": 3}');
  await add(key, 3, '[true, false]');
  await writer.end();
  const file = join(dir, 'elsewhere.mcap');
  writeFileSync(file, Buffer.concat(chunks));
  const { stderr } = await zelto('play', file);
  assert.match(stderr, /skipping 2 messages/);
  const { stdout } = await zelto('get', '--json', '/interop/played');
  assert.deepEqual(JSON.parse(stdout).value, [true, false]);

  // Our own recording plays back too.
  const ours = join(dir, 'ours.mcap');
  await record(ours, 0.5, async () => { await zelto('set', '/interop/mine', 'recorded', '--kind', 'string'); });
  await zelto('set', '/interop/mine', 'changed');
  await zelto('play', ours);
  assert.equal(JSON.parse((await zelto('get', '--json', '/interop/mine')).stdout).value, 'recorded');
});
