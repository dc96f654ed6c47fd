// examples/practice_match.py against the real ostrel-sim, with short periods.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Host, cli, checkBinaries, REPO } from './helpers.mjs';

checkBinaries();

const PYTHON = process.env.DRIVORA_PYTHON || '/usr/bin/python3';
const SCRIPT = join(REPO, 'examples', 'practice_match.py');

const cleanup = [];
afterEach(async () => {
  for (const fn of cleanup.splice(0).reverse()) await fn();
});

async function startHost(options) {
  const host = await Host.start(options);
  cleanup.push(() => host.stop());
  return host;
}

// Runs the script; `lines` fills as it prints, `exited` resolves with { code, signal }.
function runScript(args) {
  const proc = spawn(PYTHON, [SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { proc, lines: [], stderr: '', waiters: new Set() };
  let partial = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    run.lines.push(...parts);
    for (const w of [...run.waiters]) w();
  });
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => { run.stderr += chunk; });
  run.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const timer = setTimeout(() => proc.kill('SIGKILL'), 60_000);
  run.exited.then(() => clearTimeout(timer));
  cleanup.push(async () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); await run.exited; });
  run.waitForLine = (re, timeoutMs = 10_000) => new Promise((resolve, reject) => {
    const check = () => {
      const found = run.lines.find((l) => re.test(l));
      if (found !== undefined) { run.waiters.delete(check); clearTimeout(t); resolve(found); }
    };
    const t = setTimeout(() => {
      run.waiters.delete(check);
      reject(new Error(`the script did not print ${re}; it printed:\n${run.lines.join('\n')}\n${run.stderr}`));
    }, timeoutMs);
    run.waiters.add(check);
    check();
  });
  return run;
}

describe('practice_match.py', () => {
  test('--help names its options', async () => {
    const run = runScript(['--help']);
    const { code } = await run.exited;
    assert.equal(code, 0);
    const text = run.lines.join('\n');
    for (const option of ['--server', '--token-file', '--auto-seconds', '--teleop-seconds']) assert.match(text, new RegExp(option));
  });

  test('runs autonomous, then teleoperated, then disables the robot', async () => {
    const host = await startHost();
    const from = host.mark();
    const run = runScript(['--server', host.wsUrl, '--auto-seconds', '0.5', '--teleop-seconds', '0.5']);
    const { code } = await run.exited;
    assert.equal(code, 0, run.lines.join('\n') + run.stderr);
    const phases = run.lines.filter((l) => /^(autonomous|teleoperated|disabled):/.test(l) && !/left$/.test(l));
    assert.deepEqual(phases, [
      'autonomous: 0:00.5', 'autonomous: enabled',
      'teleoperated: 0:00.5', 'teleoperated: enabled',
      'disabled: match complete',
    ]);
    // What the robot went through, as the host reports it.
    await host.waitForLines([
      /robot autonomous enabled/,
      // The host prints the state it reads after each change, so the brief
      // "teleoperated disabled" between the periods may not show.
      /robot teleoperated enabled/,
      /robot teleoperated disabled/,
    ], { from });
  });

  test('Ctrl-C disables the robot before the script exits', async () => {
    const host = await startHost();
    const run = runScript(['--server', host.wsUrl, '--auto-seconds', '600', '--teleop-seconds', '600']);
    await run.waitForLine(/^autonomous: enabled$/);
    await host.waitForLine(/robot autonomous enabled/);
    const from = host.mark();
    run.proc.kill('SIGINT');
    const { code } = await run.exited;
    assert.equal(code, 130, run.lines.join('\n') + run.stderr);
    assert.equal(run.lines.at(-1), 'interrupted: robot disabled');
    await host.waitForLine(/robot autonomous disabled/, { from });
  });

  test('stops when another client engages the emergency stop', async () => {
    const host = await startHost();
    const run = runScript(['--server', host.wsUrl, '--auto-seconds', '600']);
    await run.waitForLine(/^autonomous: enabled$/);
    await cli(host, ['set', '/sim/DS_CONTROL/mode/estop?', 'true']);
    const { code } = await run.exited;
    assert.equal(code, 1);
    assert.ok(run.lines.includes('stopped: the emergency stop was engaged'), run.lines.join('\n'));
  });

  test('needs the token when the server has one', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'drivora-example-'));
    cleanup.push(() => rmSync(dir, { recursive: true, force: true }));
    writeFileSync(join(dir, 'token'), 's3cret\n');
    const host = await startHost({ tokenFile: join(dir, 'token') });

    const refused = runScript(['--server', host.wsUrl, '--auto-seconds', '0.2', '--teleop-seconds', '0.2']);
    assert.equal((await refused.exited).code, 2);
    assert.match(refused.stderr, /cannot connect/);

    const allowed = runScript(['--server', host.wsUrl, '--token-file', join(dir, 'token'), '--auto-seconds', '0.2', '--teleop-seconds', '0.2']);
    assert.equal((await allowed.exited).code, 0, allowed.lines.join('\n') + allowed.stderr);
  });
});
