// The driver-station page in Chromium against the real ostrel-sim with the plug-in.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { copyFileSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  Host, cli, launchBrowser, openPage, expectPage, controlsDisabled, paths, ensureDir, checkBinaries,
  REPO, DESKTOP, PHONE,
} from './helpers.mjs';

checkBinaries();

// Long enough that no test outlives the autonomous phase.
const LONG_MATCH = ['--match-autonomous', '30', '--match-teleop', '30'];

let browser;
const open = []; // { host, context } to close after each test

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => {
  for (const { context, host } of open.splice(0)) {
    await context?.close();
    await host?.stop();
  }
});

async function startHost(options) {
  const host = await Host.start(options);
  open.push({ host });
  return host;
}

async function openConsole(host, { path = '', viewport = DESKTOP, mobile = false } = {}) {
  const opened = await openPage(browser, host.url + path, { viewport, mobile });
  open.push({ context: opened.context });
  await expectPage(opened.page, { connection: { 'data-state': 'connected' } });
  return opened;
}

// What the page shows for a robot in a given state, all from the table.
const DEFAULTS = {
  'connection-text': { text: 'Connected' },
  'mode-teleop': { 'aria-pressed': 'true' },
  'mode-auto': { 'aria-pressed': 'false' },
  'mode-test': { 'aria-pressed': 'false' },
  enable: { 'aria-pressed': 'false', disabled: 'false' },
  disable: { 'aria-pressed': 'true' },
  'enabled-state': { text: 'Disabled' },
  estop: { 'aria-pressed': 'false', disabled: 'false' },
  'estop-state': { text: 'Not engaged' },
  'estop-clear': { disabled: 'true' },
  'alliance-red': { 'aria-pressed': 'true' },
  'alliance-blue': { 'aria-pressed': 'false' },
  'station-1': { 'aria-pressed': 'true' },
  'station-2': { 'aria-pressed': 'false' },
  'station-3': { 'aria-pressed': 'false' },
  'rate-input': { disabled: 'false' },
  'rate-state': { text: '50 Hz' },
  'robot-mode': { text: 'Teleoperated' },
  'robot-enabled': { text: 'Disabled' },
  'robot-estop': { text: 'Not engaged' },
  'robot-station': { text: 'Red 1' },
  'robot-match-time': { text: '0:00.0' },
  'robot-fms': { text: 'No' },
  'match': { 'data-phase': 'idle', 'data-result': '' },
  'match-phase': { text: 'Not running' },
  'match-countdown': { text: '—' },
  'match-countdown-label': { text: /count-down/ },
  'match-start': { disabled: 'false' },
  'match-cancel': { disabled: 'true' },
  notice: { visible: 'false' },
};

const ROBOT_ENABLED = {
  enable: { 'aria-pressed': 'true' },
  disable: { 'aria-pressed': 'false' },
  'robot-enabled': { text: 'Enabled' },
  'robot-ds': { text: 'Yes' },
};

describe('driver-station page', () => {
  test('connects and shows the defaults, with the reading of the value stored in the table', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    await expectPage(page, DEFAULTS);
    assert.equal(await page.getByTestId('rate-input').inputValue(), '50');
    assert.equal(await page.title(), 'Drivora driver station');
    assert.deepEqual(errors, []);
  });

  test('Enable reaches the robot; Autonomous while enabled disables it; Enter disables', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);

    await page.getByTestId('enable').click();
    await expectPage(page, ROBOT_ENABLED);
    // The match time runs while the robot is enabled.
    await expectPage(page, { 'robot-match-time': { text: /^(?!0:00\.0$)\d+:\d\d\.\d$/ } });

    await page.getByTestId('mode-auto').click();
    await expectPage(page, {
      'mode-auto': { 'aria-pressed': 'true' },
      'mode-teleop': { 'aria-pressed': 'false' },
      enable: { 'aria-pressed': 'false' },
      'robot-mode': { text: 'Autonomous' },
      'robot-enabled': { text: 'Disabled' },
    });

    await page.getByTestId('enable').click();
    await expectPage(page, { ...ROBOT_ENABLED, 'robot-mode': { text: 'Autonomous' } });
    await page.keyboard.press('Enter');
    await expectPage(page, { 'robot-enabled': { text: 'Disabled' }, enable: { 'aria-pressed': 'false' } });

    // Enter on a focused Enable button disables; it never presses the button.
    const from = host.mark();
    await page.getByTestId('enable').focus();
    await page.keyboard.press('Enter');
    // A later write as a barrier: the server handles one connection's writes in order.
    await page.getByTestId('station-2').click();
    await expectPage(page, { 'robot-station': { text: 'Red 2' } });
    assert.deepEqual(host.lines.slice(from).filter((l) => / enabled/.test(l)), []);
    await expectPage(page, { 'robot-enabled': { text: 'Disabled' }, enable: { 'aria-pressed': 'false' } });
    assert.deepEqual(errors, []);
  });

  test('Space engages the emergency stop, Enable is then refused, and clearing asks first', async () => {
    const host = await startHost();
    const { page, errors, frames } = await openConsole(host);
    await page.getByTestId('enable').click();
    await expectPage(page, ROBOT_ENABLED);

    // With a mode button focused, Space stops the robot and does not press the button.
    await page.getByTestId('mode-test').focus();
    await page.keyboard.press('Space');
    await expectPage(page, {
      estop: { 'aria-pressed': 'true', text: /Emergency stop engaged/ },
      'estop-state': { text: 'Engaged' },
      'robot-estop': { text: 'Engaged' },
      'robot-enabled': { text: 'Disabled' },
      enable: { 'aria-pressed': 'false' },
      'estop-clear': { disabled: 'false' },
    });
    await page.getByTestId('station-3').click(); // a barrier, as above
    await expectPage(page, { 'robot-station': { text: 'Red 3' }, 'mode-teleop': { 'aria-pressed': 'true' } });

    // Enable is refused: the plug-in writes "enabled?" back as false.
    const from = frames.mark();
    await page.getByTestId('enable').click();
    await frames.waitForUpdate('/sim/DS_CONTROL/mode/enabled?', false, { from });
    await expectPage(page, {
      enable: { 'aria-pressed': 'false' },
      'enabled-state': { text: 'Disabled' },
      'enable-hint': { visible: 'true' },
      'robot-enabled': { text: 'Disabled' },
      'robot-estop': { text: 'Engaged' },
      // The ack says why, and the page passes it on.
      notice: { text: 'Robot settled on disabled: the emergency stop is engaged.', 'data-kind': 'correction', visible: 'true' },
    });

    // Clearing goes through the in-page confirmation; "Keep stopped" changes nothing.
    await page.getByTestId('estop-clear').click();
    await expectPage(page, { 'confirm-clear-dialog': { open: '' } });
    await page.getByTestId('confirm-clear-no').click();
    await expectPage(page, { 'confirm-clear-dialog': { visible: 'false' } });
    await expectPage(page, { 'robot-estop': { text: 'Engaged' }, estop: { 'aria-pressed': 'true' } });

    await page.getByTestId('estop-clear').click();
    await page.getByTestId('confirm-clear-yes').click();
    await expectPage(page, {
      'robot-estop': { text: 'Not engaged' },
      estop: { 'aria-pressed': 'false' },
      'estop-clear': { disabled: 'true' },
      // Clearing the stop does not re-enable the robot.
      'robot-enabled': { text: 'Disabled' },
    });
    await page.getByTestId('enable').click();
    await expectPage(page, ROBOT_ENABLED);
    assert.deepEqual(errors, []);
  });

  test('values written by another client show as the plug-in corrects them', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);

    await cli(host, ['set', '/sim/DS_CONTROL/alliance/station', '5'], { okCodes: [4] });
    await expectPage(page, {
      'station-3': { 'aria-pressed': 'true' },
      'station-1': { 'aria-pressed': 'false' },
      'alliance-state': { text: 'Red 3' },
      'robot-station': { text: 'Red 3' },
    });

    await page.getByTestId('alliance-blue').click();
    await page.getByTestId('station-2').click();
    await expectPage(page, {
      'alliance-blue': { 'aria-pressed': 'true' },
      'alliance-red': { 'aria-pressed': 'false' },
      'station-2': { 'aria-pressed': 'true' },
      'robot-station': { text: 'Blue 2' },
    });

    // An out-of-range tick rate comes back held within 1..100.
    await page.getByTestId('rate-input').fill('250');
    await page.getByTestId('rate-apply').click();
    await expectPage(page, { 'rate-state': { text: '100 Hz' } });
    await page.waitForFunction(() => document.querySelector('[data-testid="rate-input"]').value === '100');

    await cli(host, ['set', '/sim/DS_CONTROL/mode/test?', 'true']);
    await expectPage(page, { 'mode-test': { 'aria-pressed': 'true' }, 'robot-mode': { text: 'Test' } });
    assert.deepEqual(errors, []);
  });

  test('a write the plug-in settles on another value shows as a notice saying why', async () => {
    const host = await startHost();
    const { page, errors, frames } = await openConsole(host);

    // A write taken as written says nothing.
    let from = frames.mark();
    await page.getByTestId('station-2').click();
    await frames.waitFor((m) => m.type === 'ack', { from, what: 'the ack of the station' });
    await expectPage(page, { 'station-2': { 'aria-pressed': 'true' }, notice: { visible: 'false' } });

    // Each case differs from the one before, so a notice left over cannot pass for it.
    for (const [typed, rate, notice] of [
      ['250', '100 Hz', 'Tick rate settled on 100 Hz: kept within 1 to 100.'],
      ['0', '1 Hz', 'Tick rate settled on 1 Hz: kept within 1 to 100.'],
      ['1e9', '100 Hz', 'Tick rate settled on 100 Hz: kept within 1 to 100.'],
      ['-0.5', '1 Hz', 'Tick rate settled on 1 Hz: kept within 1 to 100.'],
    ]) {
      from = frames.mark();
      await page.getByTestId('rate-input').fill(typed);
      await page.getByTestId('rate-apply').click();
      const ack = await frames.waitFor((m) => m.type === 'ack', { from, what: `the ack of ${typed}` });
      assert.equal(ack.settled.length, 1, JSON.stringify(ack));
      await expectPage(page, {
        'rate-state': { text: rate },
        notice: { text: notice, 'data-kind': 'correction', visible: 'true', role: 'status' },
      });
      assert.equal(await page.getByTestId('rate-input').inputValue(), rate.split(' ')[0]);
    }
    // A notice, not a dialog: nothing waits for an answer and the controls stay usable.
    assert.equal(await page.evaluate(() => document.querySelector('dialog[open]')), null);
    await page.getByTestId('station-3').click();
    await expectPage(page, { 'robot-station': { text: 'Red 3' } });
    assert.deepEqual(errors, []);
  });

  test('keys typed into the rate field do not disable or stop the robot', async () => {
    const host = await startHost();
    const { page } = await openConsole(host);
    await page.getByTestId('enable').click();
    await expectPage(page, ROBOT_ENABLED);

    const from = host.mark();
    await page.getByTestId('rate-input').fill('25');
    await page.getByTestId('rate-input').press('Space');
    await page.getByTestId('rate-input').press('Enter'); // submits the field, nothing else
    await expectPage(page, { 'rate-state': { text: '25 Hz' } });
    // Still enabled and not stopped, as the table shows after the rate's own write-back.
    await expectPage(page, { 'robot-enabled': { text: 'Enabled' }, 'robot-estop': { text: 'Not engaged' } });
    const after = host.lines.slice(from);
    assert.equal(after.some((l) => /emergency stop ENGAGED|disabled/.test(l)), false, after.join('\n'));
  });

  test('a page from another origin cannot open the table connection', async () => {
    const host = await startHost();
    const foreign = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><link rel="icon" href="data:,"><script>
        window.outcome = new Promise((resolve) => {
          const ws = new WebSocket(${JSON.stringify(host.wsUrl)});
          ws.onopen = () => { ws.send(JSON.stringify({ type: 'hello', version: 1 })); };
          ws.onmessage = (e) => resolve('message ' + e.data.slice(0, 40));
          ws.onclose = (e) => resolve('closed ' + e.code);
        });
      </script>`);
    });
    await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
    try {
      const { port } = foreign.address();
      assert.notEqual(port, host.port);
      const { context, page } = await openPage(browser, `http://127.0.0.1:${port}/`);
      open.push({ context });
      const outcome = await page.evaluate(() => window.outcome);
      assert.equal(outcome, 'closed 1006', 'the upgrade is refused, so no frame arrives');

      // The same script from the host's own origin gets its snapshot.
      const own = await openConsole(host);
      const ownOutcome = await own.page.evaluate((url) => new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', version: 1 }));
        ws.onmessage = (e) => { resolve(JSON.parse(e.data).type); ws.close(); };
        ws.onclose = (e) => resolve('closed ' + e.code);
      }), host.wsUrl);
      assert.equal(ownOutcome, 'snapshot');
    } finally {
      await new Promise((resolve) => foreign.close(resolve));
    }
  });

  test('controls are disabled while the host is away, and the page reconnects to a new one', async () => {
    const first = await startHost();
    const { page } = await openConsole(first);
    await page.getByTestId('station-2').click();
    await expectPage(page, { 'station-2': { 'aria-pressed': 'true' }, enable: { disabled: 'false' } });

    await first.stop();
    await expectPage(page, {
      connection: { 'data-state': /^(disconnected|connecting)$/ },
      'robot-stale': { visible: 'true' },
    });
    const controls = await controlsDisabled(page);
    assert.ok(controls.length >= 15, `found ${controls.length} controls`);
    assert.deepEqual(controls.filter(([, disabled]) => !disabled), [], 'no control is usable while disconnected');

    // A new host on the same port: the page finds it and shows its table, not the old one.
    const second = await startHost({ port: first.port });
    await expectPage(page, {
      connection: { 'data-state': 'connected' },
      'station-1': { 'aria-pressed': 'true', disabled: 'false' },
      'station-2': { 'aria-pressed': 'false' },
      'robot-stale': { visible: 'false' },
    }, { timeoutMs: 15_000 });
    await page.getByTestId('enable').click();
    await expectPage(page, ROBOT_ENABLED);
    assert.equal(second.port, first.port);
  });

  test('with an access token, the page connects only when the URL carries it', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'drivora-web-'));
    try {
      const tokenFile = join(dir, 'token');
      writeFileSync(tokenFile, 'open sesame+/=\n');
      const host = await startHost({ tokenFile });

      const { context, page } = await openPage(browser, host.url);
      open.push({ context });
      await expectPage(page, {
        connection: { 'data-state': /^(disconnected|connecting)$/ },
        notice: { text: /refused the access token/ },
        enable: { disabled: 'true' },
      });

      const { page: withToken } = await openConsole(host, { path: `#token=${encodeURIComponent('open sesame+/=')}` });
      await expectPage(withToken, { ...DEFAULTS, 'robot-match-time': {} });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('practice match on the page', () => {
  // What the panel shows once a match has ended with `result`.
  const ENDED = (result, text) => ({
    match: { 'data-phase': 'idle', 'data-result': result },
    'match-phase': { text: 'Not running' },
    'match-countdown': { text: '—' },
    'match-status': { text },
    'match-start': { disabled: 'false' },
    'match-cancel': { disabled: 'true' },
    'robot-enabled': { text: 'Disabled' },
    enable: { 'aria-pressed': 'false' },
  });
  const IN_AUTONOMOUS = {
    match: { 'data-phase': 'autonomous' },
    'match-phase': { text: 'Autonomous' },
    'match-countdown': { text: /^0:(2\d|30)$/, visible: 'true' },
    'match-countdown-label': { text: 'Practice count-down: time left in autonomous' },
    'match-status': { text: '' },
    'mode-auto': { 'aria-pressed': 'true' },
    ...ROBOT_ENABLED,
    'robot-mode': { text: 'Autonomous' },
    'match-start': { disabled: 'true' },
    'match-cancel': { disabled: 'false' },
  };

  test('Start begins the host\'s match in autonomous, the count-down runs, and Disable ends it', async () => {
    const host = await startHost({ args: LONG_MATCH });
    const { page, errors, frames } = await openConsole(host);

    const from = frames.mark();
    await page.getByTestId('match-start').click();
    // The page writes running? and nothing else: the host drives the robot.
    await frames.waitForUpdate('/sim/practice_match/running?', true, { from });
    await expectPage(page, IN_AUTONOMOUS);
    const first = await page.getByTestId('match-countdown').textContent();
    await page.waitForFunction((t) => document.querySelector('[data-testid="match-countdown"]').textContent !== t, first,
      { timeout: 5000 });
    // The robot's own match time counts up meanwhile, labelled as such.
    await expectPage(page, { 'robot-match-time': { text: /^(?!0:00\.0$)\d+:\d\d\.\d$/ } });
    assert.match(await page.locator('dt', { hasText: 'Match time' }).textContent(), /counts up/);

    await page.getByTestId('disable').click();
    await expectPage(page, ENDED('disabled', 'Last match ended: the robot was disabled'));
    // Autonomous stays selected: nothing switches to teleoperated afterwards.
    await expectPage(page, { 'mode-auto': { 'aria-pressed': 'true' } });
    assert.deepEqual(errors, []);
  });

  test('Cancel and the emergency stop key end it, and a stopped robot cannot start one', async () => {
    const host = await startHost({ args: LONG_MATCH });
    const { page, errors, frames } = await openConsole(host);

    await page.getByTestId('match-start').click();
    await expectPage(page, IN_AUTONOMOUS);
    await page.getByTestId('match-cancel').click();
    await expectPage(page, ENDED('cancelled', 'Last match: cancelled'));

    await page.getByTestId('match-start').click();
    await expectPage(page, IN_AUTONOMOUS);
    await page.keyboard.press('Space');
    await expectPage(page, {
      ...ENDED('emergency stop', 'Last match ended by the emergency stop'),
      'robot-estop': { text: 'Engaged' },
    });

    // Under the emergency stop the host turns a start down at once.
    const from = host.mark();
    const framesFrom = frames.mark();
    await page.getByTestId('match-start').click();
    await frames.waitForUpdate('/sim/practice_match/running?', false, { from: framesFrom });
    await expectPage(page, ENDED('emergency stop', 'Last match ended by the emergency stop'));
    assert.deepEqual(host.lines.slice(from).filter((l) => / enabled/.test(l)), []);
    assert.deepEqual(errors, []);
  });

  test('every page shows the host\'s match; a disable from another client ends it', async () => {
    const host = await startHost({ args: LONG_MATCH });
    const a = await openConsole(host);
    await a.page.getByTestId('match-start').click();
    await expectPage(a.page, IN_AUTONOMOUS);

    // A page opened mid-match finds it running, with the same count-down.
    const b = await openConsole(host);
    await expectPage(b.page, IN_AUTONOMOUS);

    await cli(host, ['set', '/sim/DS_CONTROL/mode/enabled?', 'false']);
    for (const { page } of [a, b]) await expectPage(page, ENDED('disabled', 'Last match ended: the robot was disabled'));
  });

  test('a short match runs autonomous, then teleoperated, then disables', async () => {
    const host = await startHost({ args: ['--match-autonomous', '1', '--match-teleop', '1.5'] });
    const { page, errors, frames } = await openConsole(host);
    const from = host.mark();
    const framesFrom = frames.mark();
    await page.getByTestId('match-start').click();
    await host.waitForLines([
      /robot autonomous enabled/,
      // The host prints the state it reads after each change, so the brief
      // "teleoperated disabled" between the periods may not show.
      /robot teleoperated enabled/,
      /robot teleoperated disabled/,
    ], { from });
    await expectPage(page, {
      ...ENDED('completed', 'Last match: completed'),
      'mode-teleop': { 'aria-pressed': 'true' },
    });
    // The page was told of each phase with its time left, 1.5 s rounded up.
    const phases = ['autonomous', 'teleoperated'];
    for (const phase of phases) await frames.waitForUpdate('/ostrel/practice_match/phase', phase, { from: framesFrom });
    await frames.waitForUpdate('/ostrel/practice_match/time_left', 2, { from: framesFrom });
    assert.deepEqual(errors, []);
  });
});

describe('screenshots', () => {
  test('desktop and phone', async () => {
    const host = await startHost({ args: LONG_MATCH });
    const dir = ensureDir(paths().screenshots);
    const desktop = await openConsole(host, { viewport: DESKTOP });
    await desktop.page.getByTestId('alliance-blue').click();
    await desktop.page.getByTestId('station-2').click();
    await desktop.page.getByTestId('match-start').click();
    await expectPage(desktop.page, { match: { 'data-phase': 'autonomous' }, 'robot-station': { text: 'Blue 2' }, ...ROBOT_ENABLED });
    await expectPage(desktop.page, { 'robot-match-time': { text: /^0:0[1-9]\.\d$/ } });
    await desktop.page.screenshot({ path: join(dir, 'desktop.png') });

    const phone = await openConsole(host, { viewport: PHONE, mobile: true });
    // The phone shows the match the desktop started.
    await expectPage(phone.page, { match: { 'data-phase': 'autonomous' }, ...ROBOT_ENABLED, 'robot-station': { text: 'Blue 2' } });
    await phone.page.screenshot({ path: join(dir, 'phone.png') });
    await phone.page.screenshot({ path: join(dir, 'phone-full.png'), fullPage: true });

    // The page fits the desktop window without scrolling sideways, and the phone one too.
    for (const { page } of [desktop, phone]) {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0);
    }
    if (process.env.DRIVORA_UPDATE_DOCS_SCREENSHOT === '1') {
      copyFileSync(join(dir, 'desktop.png'), join(REPO, 'docs', 'screenshot.png'));
    }
  });
});
