// The page feeds the browser's gamepads to the robot, against the real
// ostrel-sim with the joystick plug-in: a stubbed navigator.getGamepads moves
// sticks and presses buttons, the robot's view shows them, and they read
// neutral once the page is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';

import { Host, cli, launchBrowser, openPage, expectPage, checkBinaries, paths } from './helpers.mjs';

checkBinaries();
const JOYSTICK_PLUGIN = join(dirname(paths().plugin), 'libdrivora_joystick.so');

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// Runs in the page before its scripts: gamepads the test moves by hand.
function stubGamepads() {
  const pads = [];
  Object.defineProperty(navigator, 'getGamepads', { configurable: true, value: () => pads.slice() });
  window.__setPad = (index, { id = 'Test pad (STANDARD GAMEPAD)', axes = [0, 0, 0, 0], pressed = [] } = {}) => {
    const buttons = Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i), value: pressed.includes(i) ? 1 : 0 }));
    pads[index] = { id, index, connected: true, mapping: 'standard', timestamp: performance.now(), axes, buttons };
  };
  window.__removePad = (index) => { pads[index] = null; };
}

// The host with both plug-ins, stopped when test t ends.
async function startHost(t) {
  const host = await Host.start({ args: ['--extension', JOYSTICK_PLUGIN] });
  t.after(() => host.stop());
  return host;
}

async function openConsole(t, host) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  t.after(() => context.close());
  await context.addInitScript(stubGamepads);
  const opened = await openPage(browser, host.url, { context });
  await expectPage(opened.page, { connection: { 'data-state': 'connected' } });
  return opened;
}

async function robotHolds(host, slot) {
  const out = {};
  for (const part of ['axes', 'buttons', 'povs']) {
    const { stdout } = await cli(host, ['get', '--raw', `/ostrel/joystick/${slot}/${part}`]);
    out[part] = JSON.parse(stdout);
  }
  return out;
}

async function waitForRobot(host, slot, want, what, timeoutMs = 10_000) {
  const deadline = performance.now() + timeoutMs;
  let got;
  for (;;) {
    got = await robotHolds(host, slot);
    if (want(got)) return got;
    if (performance.now() > deadline) assert.fail(`${what}: the robot holds ${JSON.stringify(got)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const neutral = (h) => h.axes.every((a) => a === 0) && h.buttons.every((b) => !b) && h.povs.every((p) => p === -1);

test('a gamepad drives its joystick slot while enabled, and reads neutral once the page is gone', async (t) => {
  const host = await startHost(t);
  const { page, frames } = await openConsole(t, host);
  await expectPage(page, { 'pads-empty': { visible: 'true' } });

  await page.evaluate(() => window.__setPad(0));
  await expectPage(page, { 'pad-0-slot': { text: /Joystick 0/ }, 'pads-empty': { visible: 'false' } });
  // The operator picks slot 2; the choice outlives a reload of the tab.
  await page.getByTestId('pad-0-slot').selectOption('2');
  await page.reload();
  await expectPage(page, { connection: { 'data-state': 'connected' } });
  await page.evaluate(() => window.__setPad(0));
  await expectPage(page, { 'pad-0-name': { text: 'Test pad (STANDARD GAMEPAD)' } });
  assert.equal(await page.getByTestId('pad-0-slot').inputValue(), '2');

  await page.getByTestId('enable').click();
  await expectPage(page, { 'robot-enabled': { text: 'Enabled' } });
  await page.evaluate(() => window.__setPad(0, { axes: [0.5, -0.25, 0, 1], pressed: [0, 15] }));
  await expectPage(page, {
    'pad-0-axes': { text: /0\.50 -0\.25 +0\.00 +1\.00/ },
    // Numbered from 0, as the table's array and the HAL's bits are.
    'pad-0-buttons': { text: '0 15' },
    'pad-0-hat': { text: '90°' },
  });
  const held = await waitForRobot(host, 2, (h) => h.axes[0] === 0.5, 'the stick in the HAL');
  assert.deepEqual(held.axes, [0.5, -0.25, 0, 1]);
  assert.deepEqual(held.buttons.slice(0, 2), [true, false]);
  assert.equal(held.buttons[15], true);
  assert.deepEqual(held.povs, [90]);
  await expectPage(page, { 'robot-joystick-2': { text: /Test pad.*axes +0\.50 -0\.25.*buttons 0 15.*hat 90°/ } });
  const { stdout: name } = await cli(host, ['get', '--raw', '/sim/joystick/2/name']);
  assert.equal(name.trim(), 'Test pad (STANDARD GAMEPAD)');

  // Only changes go out, at most 100 times a second: the stick moves at
  // every millisecond the page's timers allow for half a second.
  const from = frames.sent.length;
  const startedAt = performance.now();
  await page.evaluate(() => new Promise((done) => {
    let x = 0;
    const timer = setInterval(() => {
      x += 0.001;
      window.__setPad(0, { axes: [x, -0.25, 0, 1], pressed: [0, 15] });
    }, 1);
    setTimeout(() => { clearInterval(timer); done(); }, 500);
  }));
  await new Promise((r) => setTimeout(r, 0));
  const elapsed = performance.now() - startedAt;
  const axisWrites = frames.sent.slice(from).filter((m) => m.type === 'set' &&
    m.entries.some((e) => e.key === '/sim/joystick/2/axes'));
  const others = axisWrites.filter((m) => m.entries.some((e) => e.key !== '/sim/joystick/2/axes'));
  console.log(`${axisWrites.length} axis writes in ${Math.round(elapsed)} ms of a moving stick`);
  assert.ok(axisWrites.length <= elapsed / 10 + 2, `${axisWrites.length} writes in ${Math.round(elapsed)} ms`);
  assert.ok(axisWrites.length >= 2);
  assert.equal(others.length, 0, 'buttons and hat did not change, so they were not written again');

  await page.close();
  const after = await waitForRobot(host, 2, neutral, 'neutral after the page closed');
  assert.ok(neutral(after));
  await host.waitForLine(/robot teleoperated disabled/);
});

test('a pad that goes frees its slot, and a disabled robot holds every stick neutral', async (t) => {
  const host = await startHost(t);
  const { page } = await openConsole(t, host);
  await page.evaluate(() => window.__setPad(1, { id: 'Stick', axes: [1, 1] }));
  await expectPage(page, { 'pad-1-slot': { text: /Joystick 0/ } });
  // Disabled: the robot's view holds neutral with the stick's axes counted.
  await waitForRobot(host, 0, (h) => h.axes.length === 2 && neutral(h), 'a neutral stick while disabled');
  await page.getByTestId('enable').click();
  await expectPage(page, { 'robot-enabled': { text: 'Enabled' } });
  // Enabling moves nothing until the stick moves (the view of the enable and
  // of any joystick change it made are published together).
  assert.ok(neutral(await robotHolds(host, 0)));
  await page.evaluate(() => window.__setPad(1, { id: 'Stick', axes: [1, 0.5] }));
  await waitForRobot(host, 0, (h) => h.axes[1] === 0.5, 'the stick after it moved');
  await page.getByTestId('disable').click();
  await waitForRobot(host, 0, neutral, 'neutral after the disable');
  await page.evaluate(() => window.__removePad(1));
  await expectPage(page, { 'pads-empty': { visible: 'true' } });
  const { stdout } = await cli(host, ['get', '--raw', '/sim/joystick/0/axes']);
  assert.deepEqual(JSON.parse(stdout), []);
});
