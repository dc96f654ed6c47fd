// examples/practice_match.py against the real ostrel-sim, which runs the match with short phases.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Host, cli, watchCli, checkBinaries, REPO } from './helpers.mjs';

checkBinaries();

const PYTHON = process.env.DRIVORA_PYTHON || '/usr/bin/python3';
const SCRIPT = join(REPO, 'examples', 'practice_match.py');

const SHORT_MATCH = ['--match-autonomous', '1', '--match-teleop', '1.5'];
// Long enough that no test outlives the autonomous phase.
const LONG_MATCH = ['--match-autonomous', '60', '--match-teleop', '60'];
// Far above the console timeout (500 ms), so a slow machine does not fail the test.
const LOSS_BOUND_MS = 3000;

const ENABLED_FALSE = /^\/sim\/DS_CONTROL\/mode\/enabled\? boolean false$/;
const ENABLED_TRUE = /^\/sim\/DS_CONTROL\/mode\/enabled\? boolean true$/;

const cleanup = [];
afterEach(async () => {
  for (const fn of cleanup.splice(0).reverse()) await fn();
});

async function startHost(options) {
  const host = await Host.start(options);
  cleanup.push(() => host.stop());
  return host;
}

function watch(host) {
  const w = watchCli(host, '/sim/DS_CONTROL/mode/');
  cleanup.push(() => w.stop());
  return w;
}

async function entry(host, key) {
  const { stdout } = await cli(host, ['--json', 'get', key]);
  return JSON.parse(stdout).value;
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
  cleanup.push(async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGCONT');
      proc.kill('SIGKILL');
    }
    await run.exited;
  });
  run.output = () => `${run.lines.join('\n')}\n${run.stderr}`;
  run.waitForLine = (re, timeoutMs = 10_000) => new Promise((resolve, reject) => {
    const check = () => {
      const found = run.lines.find((l) => re.test(l));
      if (found !== undefined) { run.waiters.delete(check); clearTimeout(t); resolve(found); }
    };
    const t = setTimeout(() => {
      run.waiters.delete(check);
      reject(new Error(`the script did not print ${re}; it printed:\n${run.output()}`));
    }, timeoutMs);
    run.waiters.add(check);
    check();
  });
  return run;
}

// Starts the script on a long match and waits until the robot is enabled in autonomous.
async function scriptInAutonomous(host) {
  const run = runScript(['--server', host.wsUrl]);
  await run.waitForLine(/^autonomous: \d+:\d\d left$/);
  await host.waitForLine(/robot autonomous enabled/);
  return run;
}

describe('practice_match.py', () => {
  test('--help says the phase lengths are the simulator\'s; the old options are refused', async () => {
    const help = runScript(['--help']);
    assert.equal((await help.exited).code, 0);
    const text = help.lines.join('\n');
    for (const option of ['--server', '--token-file', '--match-autonomous', '--match-teleop']) assert.match(text, new RegExp(option));
    assert.doesNotMatch(help.lines[0], /seconds/, 'the usage line takes no lengths');

    for (const option of ['--auto-seconds', '--teleop-seconds']) {
      const old = runScript([option, '2']);
      assert.equal((await old.exited).code, 2);
      assert.match(old.stderr, /simulator's settings/);
    }
  });

  test('follows a match the host runs to its end, and exits 0', async () => {
    const host = await startHost({ args: SHORT_MATCH });
    const from = host.mark();
    const run = runScript(['--server', host.wsUrl]);
    const { code } = await run.exited;
    assert.equal(code, 0, run.output());
    const lines = run.lines.slice(1); // after "connected to ..."
    assert.equal(lines[0], 'match started');
    assert.equal(lines.at(-1), 'result: completed');
    const shown = lines.slice(1, -1).map((l) => /^(autonomous|teleoperated): 0:(\d\d) left$/.exec(l));
    assert.ok(shown.every(Boolean), run.output());
    // Each phase as it begins (1 s, and 1.5 s rounded up), then counting down.
    assert.deepEqual(shown.slice(0, 2).map((m) => m[0]), ['autonomous: 0:01 left', 'teleoperated: 0:02 left']);
    const teleop = shown.slice(1).map((m) => Number(m[2]));
    assert.deepEqual(teleop, [...teleop].sort((x, y) => y - x));
    await host.waitForLines([
      /robot autonomous enabled/,
      // The host prints the state it reads after each change, so the brief
      // "teleoperated disabled" between the periods may not show.
      /robot teleoperated enabled/,
      /robot teleoperated disabled/,
    ], { from });
  });

  for (const signal of ['SIGINT', 'SIGTERM']) {
    test(`${signal} cancels the match and disables the robot before the script exits 130`, async () => {
      const host = await startHost({ args: LONG_MATCH });
      const run = await scriptInAutonomous(host);
      const from = host.mark();
      run.proc.kill(signal);
      const { code } = await run.exited;
      assert.equal(code, 130, run.output());
      assert.equal(run.lines.at(-1), 'interrupted: match cancelled, robot disabled');
      await host.waitForLine(/robot autonomous disabled/, { from });
      assert.equal(await entry(host, '/ostrel/practice_match/result'), 'cancelled');
      assert.equal(await entry(host, '/sim/DS_CONTROL/mode/enabled?'), false);
    });
  }

  for (const [what, args, result] of [
    ['engages the emergency stop', ['set', '/sim/DS_CONTROL/mode/estop?', 'true'], 'emergency stop'],
    ['disables the robot', ['set', '/sim/DS_CONTROL/mode/enabled?', 'false'], 'disabled'],
    ['cancels the match', ['set', '/sim/practice_match/running?', 'false'], 'cancelled'],
  ]) {
    test(`exits 1 with the result when another client ${what}`, async () => {
      const host = await startHost({ args: LONG_MATCH });
      const run = await scriptInAutonomous(host);
      await cli(host, args);
      const { code } = await run.exited;
      assert.equal(code, 1, run.output());
      assert.equal(run.lines.at(-1), `result: ${result}`);
    });
  }

  test('exits 1 at once when the host turns the start down, or a match already runs', async () => {
    const host = await startHost({ args: LONG_MATCH });
    await cli(host, ['set', '/sim/DS_CONTROL/mode/estop?', 'true']);
    const refused = runScript(['--server', host.wsUrl]);
    assert.equal((await refused.exited).code, 1, refused.output());
    assert.equal(refused.lines.at(-1), 'result: emergency stop');

    await cli(host, ['set', '/sim/DS_CONTROL/mode/estop?', 'false']);
    await cli(host, ['set', '/sim/practice_match/running?', 'true']);
    await host.waitForLine(/robot autonomous enabled/);
    const from = host.mark();
    const busy = runScript(['--server', host.wsUrl]);
    assert.equal((await busy.exited).code, 1, busy.output());
    assert.equal(busy.lines.at(-1), 'stopped: a practice match is already running');
    // It left that match alone.
    assert.equal(await entry(host, '/ostrel/practice_match/phase'), 'autonomous');
    assert.deepEqual(host.lines.slice(from).filter((l) => / disabled/.test(l)), []);
  });

  // The script holds control as a console; the server disables the robot
  // when it goes, however it goes.
  for (const [what, signal, exitCode] of [
    ['killed', 'SIGKILL', null],
    ['frozen', 'SIGSTOP', 2],
  ]) {
    test(`${what} mid-match: the server disables the robot`, async () => {
      const host = await startHost({ args: LONG_MATCH });
      const cliWatch = watch(host);
      const run = await scriptInAutonomous(host);
      await cliWatch.waitForLine(ENABLED_TRUE);
      const fromWatch = cliWatch.mark();
      const fromHost = host.mark();

      const sentAt = performance.now();
      run.proc.kill(signal);
      const { at } = await cliWatch.waitForLine(ENABLED_FALSE, { from: fromWatch });
      const { at: hostAt } = await host.waitForLine(/robot autonomous disabled/, { from: fromHost });
      console.log(`script ${what} -> robot disabled: zelto watch ${Math.round(at - sentAt)} ms, ` +
        `host line ${Math.round(hostAt - sentAt)} ms (console timeout 500 ms)`);
      assert.ok(at - sentAt < LOSS_BOUND_MS, `disabled ${Math.round(at - sentAt)} ms after the script was ${what}`);
      assert.equal(await entry(host, '/sim/practice_match/running?'), false);

      if (signal === 'SIGSTOP') {
        // Woken, it finds the connection gone and says so.
        run.proc.kill('SIGCONT');
        const { code } = await run.exited;
        assert.equal(code, exitCode, run.output());
        assert.match(run.stderr, /connection was lost/);
      }
    });
  }

  test('needs the token when the server has one', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'drivora-example-'));
    cleanup.push(() => rmSync(dir, { recursive: true, force: true }));
    writeFileSync(join(dir, 'token'), 's3cret\n');
    const host = await startHost({ tokenFile: join(dir, 'token'), args: ['--match-autonomous', '0.2', '--match-teleop', '0.2'] });

    const refused = runScript(['--server', host.wsUrl]);
    assert.equal((await refused.exited).code, 2);
    assert.match(refused.stderr, /cannot connect/);

    const allowed = runScript(['--server', host.wsUrl, '--token-file', join(dir, 'token')]);
    assert.equal((await allowed.exited).code, 0, allowed.output());
  });
});
