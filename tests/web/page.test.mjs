// The driver-station page in Chromium against the real ostrel-sim with the plug-in.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { copyFileSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  Host, cli, launchBrowser, openPage, expectPage, controlsDisabled, paths, ensureDir, checkBinaries,
  accessibilityViolations, transitionsDone, REPO, DESKTOP, PHONE,
} from './helpers.mjs';
import { LOOK_COLOURS } from '../../web/js/status.js';
import { ROBOT_ARGS } from './views-helpers.mjs';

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

async function assertAccessible(page, what) {
  assert.deepEqual(await accessibilityViolations(page), [], `axe-core, ${what}`);
}

const rgb = (hex) => `rgb(${hex.slice(1).match(/../g).map((h) => parseInt(h, 16)).join(', ')})`;

// The banner, the tab title and the favicon name the same state, in words
// and in the same colour; the favicon is an image the browser can draw.
async function expectLook(page, look, { headline, mode = '', title }) {
  await expectPage(page, {
    banner: { 'data-look': look },
    'banner-headline': { text: headline },
    'banner-mode': { text: mode },
    favicon: { 'data-look': look },
  });
  await page.waitForFunction((re) => new RegExp(re).test(document.title), title.source, { timeout: 5000 });
  const shown = await page.evaluate(async () => {
    const { href } = document.getElementById('favicon');
    const img = new Image();
    const drawn = new Promise((resolve) => { img.onload = () => resolve(img.naturalWidth); img.onerror = () => resolve(0); });
    img.src = href;
    return {
      banner: getComputedStyle(document.getElementById('banner')).backgroundColor,
      icon: decodeURIComponent(href),
      iconWidth: await drawn,
    };
  });
  assert.equal(shown.banner, rgb(LOOK_COLOURS[look]), `banner colour for ${look}`);
  assert.match(shown.icon, /^data:image\/svg\+xml,<svg /);
  assert.ok(shown.icon.includes(`fill="${LOOK_COLOURS[look]}"`), `favicon colour for ${look}: ${shown.icon}`);
  assert.ok(shown.iconWidth > 0, 'the favicon draws');
}

// What the page shows for a robot in a given state, all from the table.
const DEFAULTS = {
  'connection-text': { text: 'Connected' },
  banner: { 'data-look': 'disabled' },
  'banner-headline': { text: 'DISABLED' },
  'banner-clock': { visible: 'false' },
  favicon: { 'data-look': 'disabled' },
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
  'enable-correction': { text: '' },
  'rate-correction': { text: '' },
  'token-form': { visible: 'false' },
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
    assert.equal(await page.title(), 'DISABLED — Drivora driver station');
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

  test('Space engages the emergency stop, Enable is then refused next to it, and clearing asks first', async () => {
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
    await expectPage(page, { 'enable-hint': { visible: 'true' } });
    const from = frames.mark();
    await page.getByTestId('enable').click();
    await frames.waitForUpdate('/sim/DS_CONTROL/mode/enabled?', false, { from });
    await expectPage(page, {
      enable: { 'aria-pressed': 'false' },
      'enabled-state': { text: 'Disabled' },
      'robot-enabled': { text: 'Disabled' },
      'robot-estop': { text: 'Engaged' },
      // The ack says why, and the page says it next to Enable (the hint
      // would only repeat it), not in a passing notice.
      'enable-correction': { text: 'Enabling refused: the emergency stop is engaged.', visible: 'true', role: 'status' },
      'enable-hint': { visible: 'false' },
      notice: { visible: 'false' },
    });
    assert.equal(await page.getByTestId('enable').getAttribute('aria-describedby'), 'enable-correction');
    await assertAccessible(page, 'with a correction shown under the emergency stop');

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
      // and the refusal it caused no longer applies.
      'enable-correction': { text: '' },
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

  test('a write the robot settles on another value is explained next to its control', async () => {
    const host = await startHost();
    const { page, errors, frames } = await openConsole(host);

    // A write taken as written says nothing.
    let from = frames.mark();
    await page.getByTestId('station-2').click();
    await frames.waitFor((m) => m.type === 'ack', { from, what: 'the ack of the station' });
    await expectPage(page, { 'station-2': { 'aria-pressed': 'true' }, 'alliance-correction': { text: '' }, notice: { visible: 'false' } });

    // Each case differs from the one before, so an explanation left over cannot pass for it.
    for (const [typed, rate, explained] of [
      ['250', '100 Hz', 'Tick rate 250 Hz is out of range: 100 Hz (kept within 1 to 100).'],
      ['0', '1 Hz', 'Tick rate 0 Hz is out of range: 1 Hz (kept within 1 to 100).'],
      ['1e9', '100 Hz', 'Tick rate 1000000000 Hz is out of range: 100 Hz (kept within 1 to 100).'],
      ['-0.5', '1 Hz', 'Tick rate -0.5 Hz is out of range: 1 Hz (kept within 1 to 100).'],
      ['30', '30 Hz', ''],
    ]) {
      from = frames.mark();
      await page.getByTestId('rate-input').fill(typed);
      await page.getByTestId('rate-apply').click();
      const ack = await frames.waitFor((m) => m.type === 'ack', { from, what: `the ack of ${typed}` });
      assert.equal(ack.settled.length, explained ? 1 : 0, JSON.stringify(ack));
      await expectPage(page, {
        'rate-state': { text: rate },
        'rate-correction': { text: explained },
        notice: { visible: 'false' },
      });
      assert.equal(await page.getByTestId('rate-input').inputValue(), rate.split(' ')[0]);
    }

    // An explanation stands for the value it explains: another client's
    // write of the rate takes it away.
    await page.getByTestId('rate-input').fill('500');
    await page.getByTestId('rate-apply').click();
    await expectPage(page, { 'rate-correction': { text: /^Tick rate 500 Hz is out of range/ } });
    await cli(host, ['set', '/sim/DS_CONTROL/timing_hz', '40']);
    await expectPage(page, { 'rate-state': { text: '40 Hz' }, 'rate-correction': { text: '' } });

    // An empty field is not sent, and the field says so.
    from = frames.sent.length;
    await page.getByTestId('rate-input').fill('');
    await page.getByTestId('rate-apply').click();
    await expectPage(page, { 'rate-correction': { text: 'Enter the tick rate as a number from 1 to 100.' } });
    assert.deepEqual(frames.sent.slice(from).filter((m) => m.type === 'set'), []);
    assert.deepEqual(errors, []);
  });

  test('the tick-rate hint stays while the field holds what was not a number, and goes with it', async () => {
    const host = await startHost();
    const { page, errors, frames } = await openConsole(host);
    const input = page.getByTestId('rate-input');
    const apply = () => page.getByTestId('rate-apply').click();
    const HINT = 'Enter the tick rate as a number from 1 to 100.';
    const invalid = () => input.getAttribute('aria-invalid');
    // [what, how the bad input goes, what the field then holds, and once it
    // is left: the rate the table holds, the hint]
    for (const [what, edit, holds, rate, hint] of [
      ['corrected', () => input.press('Backspace'), '1', '1 Hz', ''],
      ['cleared', async () => { await input.press('Control+A'); await input.press('Delete'); }, '', '50 Hz', HINT],
      ['a valid value applied', async () => { await input.fill('30'); await apply(); }, '30', '30 Hz', ''],
    ]) {
      await cli(host, ['set', '/sim/DS_CONTROL/timing_hz', '50']);
      await expectPage(page, { 'rate-state': { text: '50 Hz' } });
      await input.fill('');
      await input.pressSequentially('1e'); // a number field takes it, but it is no number
      const from = frames.sent.length;
      await apply();
      await expectPage(page, { 'rate-correction': { text: HINT }, 'rate-input': { 'aria-invalid': 'true' } });
      assert.equal(await input.evaluate((el) => el.validity.badInput), true, `${what}: the bad input stays in the field`);
      assert.deepEqual(frames.sent.slice(from).filter((m) => m.type === 'set'), [], `${what}: nothing sent`);

      await edit();
      await expectPage(page, { 'rate-correction': { text: '' } });
      assert.equal(await input.inputValue(), holds, what);
      assert.equal(await invalid(), null, what);

      // Left, the field is applied as it stands: a number is written, an
      // empty field brings the hint back.
      await input.blur();
      await expectPage(page, { 'rate-state': { text: rate }, 'rate-correction': { text: hint } });
      assert.equal(await input.inputValue(), holds, `${what}, left`);
      assert.equal(await invalid(), hint ? 'true' : null, `${what}, left`);
    }
    assert.deepEqual(errors, []);
  });

  test('one Help toggle shows and hides every card\'s explanation, kept for the tab', async () => {
    const host = await startHost();
    const { page, context, errors } = await openConsole(host);
    const toggle = page.getByTestId('help-toggle');
    const shown = (p) => p.evaluate(() => [...document.querySelectorAll('.explain')].map((el) => [el.id, el.checkVisibility()]));
    const ids = (await shown(page)).map(([id]) => id);
    for (const id of ['mode-hint', 'rate-hint', 'keys-hint', 'pads-hint', 'match-plan']) assert.ok(ids.includes(id), id);
    assert.deepEqual((await toggle.getAttribute('aria-controls')).split(' '), ids);
    const expect = async (p, on, what) => {
      await expectPage(p, { 'help-toggle': { 'aria-expanded': String(on) }, 'neutral-rule': { visible: 'true' } });
      assert.deepEqual(await shown(p), ids.map((id) => [id, on]), what);
    };
    await expect(page, false, 'at first');

    // [what, how, shown after]
    for (const [what, act, on] of [
      ['a click', () => toggle.click(), true],
      ['a reload of the tab', async () => {
        await page.reload();
        await expectPage(page, { connection: { 'data-state': 'connected' } });
      }, true],
      ['"?"', () => page.keyboard.press('?'), false],
      ['"?" in the rate field, which is not for the toggle', async () => {
        await page.getByTestId('rate-input').focus();
        await page.keyboard.press('?');
      }, false],
      ['"?" again, from a button', async () => {
        await toggle.focus();
        await page.keyboard.press('?');
      }, true],
    ]) {
      await act();
      await expect(page, on, what);
    }
    await assertAccessible(page, 'with the explanations shown');

    // Another tab starts with them hidden.
    const other = await context.newPage();
    await other.goto(host.url);
    await expect(other, false, 'in another tab');
    assert.deepEqual(errors, []);
  });

  test('the station shows as the robot holds it, not as the control table\'s double rounds', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    // Within 1 to 3, so the plug-in keeps it; the HAL's station is its whole part.
    const { code } = await cli(host, ['set', '/sim/DS_CONTROL/alliance/station', '2.9999999999999996']);
    assert.equal(code, 0);
    await expectPage(page, {
      'robot-station': { text: 'Red 2' },
      'station-2': { 'aria-pressed': 'true' },
      'station-3': { 'aria-pressed': 'false' },
      'alliance-state': { text: 'Red 2.9999999999999996' },
      'alliance-robot': { text: ', robot uses Red 2', visible: 'true' },
    });
    await cli(host, ['set', '/sim/DS_CONTROL/alliance/station', '3']);
    await expectPage(page, {
      'robot-station': { text: 'Red 3' },
      'station-3': { 'aria-pressed': 'true' },
      'alliance-state': { text: 'Red 3' },
      'alliance-robot': { visible: 'false' },
    });
    assert.deepEqual(errors, []);
  });

  // Both keys, focused in the rate field (a text field), held down so the
  // browser repeats them: each acts once, and Enter does not apply the rate.
  test('Enter disables and Space stops the robot from the rate field, once per press', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    // Every set the page sends, counted as it sends it: the key handlers
    // have run by the time a key press returns.
    await page.evaluate(() => {
      window.sentSets = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function sendAndCount(data) {
        const message = JSON.parse(data);
        if (message.type === 'set') window.sentSets.push(...message.entries.map((e) => `${e.key}=${e.value}`));
        return send.call(this, data);
      };
    });
    const sentSince = (from) => page.evaluate((n) => window.sentSets.slice(n), from);
    for (const [key, written, shows] of [
      ['Enter', '/sim/DS_CONTROL/mode/enabled?=false', { 'robot-enabled': { text: 'Disabled' }, 'robot-estop': { text: 'Not engaged' } }],
      ['Space', '/sim/DS_CONTROL/mode/estop?=true', { 'robot-estop': { text: 'Engaged' }, banner: { 'data-look': 'estop' } }],
    ]) {
      await page.getByTestId('enable').click();
      await expectPage(page, ROBOT_ENABLED);
      const input = page.getByTestId('rate-input');
      await input.fill('25');
      await input.focus();
      const from = (await sentSince(0)).length;
      for (let i = 0; i < 4; i++) await page.keyboard.down(key); // three of them repeats
      await page.keyboard.up(key);
      assert.deepEqual(await sentSince(from), [written], `${key} wrote once and applied no rate`);
      await expectPage(page, { ...shows, 'rate-state': { text: '50 Hz' } });
      assert.equal(await input.inputValue(), '25');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'rate-input');
      // Leaving the field applies what it holds.
      await page.getByTestId('station-2').click();
      await expectPage(page, { 'rate-state': { text: '25 Hz' }, 'robot-station': { text: 'Red 2' } });
      await cli(host, ['set', '/sim/DS_CONTROL/timing_hz', '50']);
      await cli(host, ['set', '/sim/DS_CONTROL/mode/estop?', 'false']);
      await expectPage(page, { 'rate-state': { text: '50 Hz' }, 'robot-estop': { text: 'Not engaged' } });
    }
    assert.deepEqual(errors, []);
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

  test('while the host is away nothing looks current or enabled, and the page reconnects to a new one', async () => {
    const first = await startHost();
    const { page } = await openConsole(first);
    await page.getByTestId('station-2').click();
    await page.getByTestId('enable').click();
    await expectPage(page, { 'station-2': { 'aria-pressed': 'true' }, ...ROBOT_ENABLED });

    await first.stop();
    await expectPage(page, {
      connection: { 'data-state': /^(disconnected|connecting)$/ },
      banner: { 'data-look': 'offline' },
      'banner-detail': { text: /the last received, not current/ },
      'robot-stale': { visible: 'true' },
      // The last values stay, marked as last known.
      'robot-enabled': { text: 'Enabled' },
      'enabled-state': { text: 'Enabled' },
      'alliance-state': { text: 'Red 2' },
    });
    const controls = await controlsDisabled(page);
    assert.ok(controls.length >= 15, `found ${controls.length} controls`);
    assert.deepEqual(controls.filter(([, disabled]) => !disabled), [], 'no control is usable while disconnected');
    await transitionsDone(page);
    const look = await page.evaluate(() => ({
      pressed: [...document.querySelectorAll('[aria-pressed]')].map((el) => el.dataset.testid),
      labels: [...new Set([...document.querySelectorAll('.state-label')].map((el) => el.textContent))],
      colours: [...new Set(['robot-enabled', 'robot-ds', 'enabled-state']
        .map((id) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`)).color))],
      enable: getComputedStyle(document.querySelector('[data-testid="enable"]')).backgroundColor,
      disable: getComputedStyle(document.querySelector('[data-testid="disable"]')).backgroundColor,
    }));
    assert.deepEqual(look.pressed, [], 'no button claims a state');
    assert.deepEqual(look.labels, ['Last known:']);
    assert.deepEqual(look.colours, [rgb('#b8c4d0')], 'last known values in one muted colour, the green gone');
    assert.equal(look.enable, look.disable, 'Enable looks like any other button');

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

  test('a server with a token: the page asks for it, stops retrying, keeps it for the tab only', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'drivora-web-'));
    const TOKEN = 'open sesame+/=';
    try {
      const tokenFile = join(dir, 'token');
      writeFileSync(tokenFile, `${TOKEN}\n`);
      const host = await startHost({ tokenFile });

      const { context, page, frames, errors } = await openPage(browser, host.url);
      open.push({ context });
      await expectPage(page, {
        connection: { 'data-state': 'unauthorized' },
        'token-form': { visible: 'true' },
        'token-message': { text: 'This server needs an access token. Enter it to connect.' },
        banner: { 'data-look': 'offline' },
        'banner-detail': { text: 'The server needs an access token' },
        enable: { disabled: 'true' },
      });
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'token-input');
      // Past the first retry delay (250 ms) by the time axe is done: still the one socket.
      await assertAccessible(page, 'asking for the token');
      assert.equal(frames.sockets, 1, 'no retry without a token');

      // A wrong one is refused and asked for again; it is not kept.
      await page.getByTestId('token-input').fill('wrong');
      await page.getByTestId('token-input').press('Enter');
      await expectPage(page, {
        connection: { 'data-state': 'unauthorized' },
        'token-message': { text: 'The server refused this access token. Enter the right one to connect.' },
        'banner-detail': { text: 'The server refused the access token' },
      });
      assert.equal(frames.sockets, 2);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('drivora.token')), null);

      // Typed with its space: Space is the token's, not the emergency stop's.
      await page.getByTestId('token-input').pressSequentially(TOKEN);
      await page.getByTestId('token-input').press('Enter');
      await expectPage(page, { ...DEFAULTS, 'robot-match-time': {} });
      assert.equal(await page.evaluate(() => sessionStorage.getItem('drivora.token')), TOKEN);

      // The tab keeps it across a reload; another tab asks again.
      await page.reload();
      await expectPage(page, { connection: { 'data-state': 'connected' }, 'token-form': { visible: 'false' } });
      const other = await context.newPage();
      await other.goto(host.url);
      await expectPage(other, { connection: { 'data-state': 'unauthorized' }, 'token-form': { visible: 'true' } });
      await other.close();

      // From the fragment: it connects, and the token leaves the address bar
      // and the history (the entry is replaced: no more entries than a page
      // opened without one has).
      const plain = await openPage(browser, host.url);
      open.push({ context: plain.context });
      const entries = await plain.page.evaluate(() => history.length);
      for (const [fragment, left] of [[`#token=${encodeURIComponent(TOKEN)}`, ''], [`#token=${encodeURIComponent(TOKEN)}&view=1`, '#view=1']]) {
        const { page: withToken } = await openConsole(host, { path: fragment });
        await expectPage(withToken, { ...DEFAULTS, 'robot-match-time': {} });
        assert.equal(new URL(withToken.url()).hash, left);
        assert.equal(await withToken.evaluate(() => history.length), entries, 'the entry was replaced, not added');
        assert.equal(await withToken.evaluate(() => sessionStorage.getItem('drivora.token')), TOKEN);
      }
      assert.deepEqual(errors, []);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('the state at a glance', () => {
  // Each main state in turn, checked as a person sees it and with axe-core.
  test('the banner, the tab title and the favicon name the one state that matters', async () => {
    const host = await startHost({ args: LONG_MATCH });
    const { page, errors } = await openConsole(host);
    await expectLook(page, 'disabled', { headline: 'DISABLED', mode: 'Teleoperated', title: /^DISABLED — Drivora driver station$/ });
    await assertAccessible(page, 'disabled');

    await page.getByTestId('enable').click();
    await expectLook(page, 'enabled', { headline: 'ENABLED', mode: 'Teleoperated', title: /^ENABLED · Teleoperated — / });
    await expectPage(page, { 'banner-clock': { visible: 'false' } });

    // In a practice match the banner carries its phase and time left, and
    // the robot's own clock, which counts up, is labelled apart from it.
    await page.getByTestId('match-start').click();
    await expectLook(page, 'enabled', { headline: 'ENABLED', mode: 'Autonomous', title: /^ENABLED · Autonomous · practice 0:[23]\d left — / });
    await expectPage(page, {
      'banner-clock': { visible: 'true', text: /^Practice match, autonomous\s+0:[23]\d\s+left$/ },
      'match-countdown-label': { text: 'Practice count-down: time left in autonomous' },
      'robot-match-time': { text: /^(?!0:00\.0$)\d+:\d\d\.\d$/ },
    });
    assert.equal((await page.locator('#robot-match-time').locator('xpath=..').locator('dt').textContent()).trim(),
      "Robot's match time (counts up)");
    await assertAccessible(page, 'enabled in a practice match');

    await page.keyboard.press('Space');
    await expectLook(page, 'estop', { headline: 'EMERGENCY STOPPED', title: /^EMERGENCY STOPPED — / });
    await expectPage(page, { 'banner-clock': { visible: 'false' }, 'banner-detail': { text: /stays disabled/ } });
    await assertAccessible(page, 'emergency stopped');

    await host.stop();
    await expectLook(page, 'offline', { headline: 'NO CONNECTION', title: /^NO CONNECTION — / });
    await assertAccessible(page, 'without a connection');
    assert.deepEqual(errors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), []);
  });

  test('a pressed button keeps its colour under the pointer, and hover is only for pointers that hover', async () => {
    const host = await startHost();
    const { page } = await openConsole(host);
    await page.getByTestId('enable').click();
    await expectPage(page, ROBOT_ENABLED);
    for (const id of ['enable', 'mode-teleop', 'alliance-red', 'station-1']) {
      const button = page.getByTestId(id);
      const colour = () => button.evaluate((el) => getComputedStyle(el).backgroundColor);
      await page.mouse.move(0, 0);
      await transitionsDone(page);
      const pressed = await colour();
      await button.hover();
      await transitionsDone(page);
      assert.equal(await colour(), pressed, `${id} under the pointer`);
    }
    // A touch leaves a hover state behind it: every hover style must sit
    // behind a (hover: hover) query, which touch screens do not match.
    const loose = await page.evaluate(() => {
      const found = [];
      const walk = (rules, hovering) => {
        for (const rule of rules) {
          if (rule instanceof CSSMediaRule) walk(rule.cssRules, hovering || /\(hover:\s*hover\)/.test(rule.conditionText));
          else if (rule instanceof CSSStyleRule && /:hover/.test(rule.selectorText) && !hovering) found.push(rule.selectorText);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules, false);
      return found;
    });
    assert.deepEqual(loose, []);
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
    // With the sample robot, which drives its autonomous routine meanwhile.
    const host = await startHost({ args: [...LONG_MATCH, ...ROBOT_ARGS()] });
    const dir = ensureDir(paths().screenshots);
    const desktop = await openConsole(host, { viewport: DESKTOP });
    await desktop.page.getByTestId('alliance-blue').click();
    await desktop.page.getByTestId('station-2').click();
    await desktop.page.getByTestId('match-start').click();
    await expectPage(desktop.page, { match: { 'data-phase': 'autonomous' }, 'robot-station': { text: 'Blue 2' }, ...ROBOT_ENABLED });
    await expectPage(desktop.page, { 'robot-match-time': { text: /^0:0[1-9]\.\d$/ } });
    // The field, the plots and the table show the robot on its way.
    await expectPage(desktop.page, { 'field-state': { text: 'autonomous' } });
    await desktop.page.waitForFunction(() => Number(document.getElementById('field-canvas').dataset.x) > 1, null, { timeout: 10_000 });
    // Those cards draw only on screen: seen once, they keep what they drew for the full-page picture.
    const drawn = () => desktop.page.locator('[data-testid="plot-1"] .plot-chart').getAttribute('data-drawn-to');
    const before = await drawn();
    await desktop.page.getByTestId('plot-1').scrollIntoViewIfNeeded();
    await desktop.page.waitForFunction((was) => document.querySelector('[data-testid="plot-1"] .plot-chart').dataset.drawnTo !== was,
      before, { timeout: 5000 });
    await desktop.page.getByTestId('table-new').scrollIntoViewIfNeeded();
    await expectPage(desktop.page, { 'table-count': { text: /^[1-9]\d* entries$/ } });
    await desktop.page.evaluate(() => window.scrollTo(0, 0));
    await desktop.page.mouse.move(0, 0);
    await transitionsDone(desktop.page);
    await desktop.page.screenshot({ path: join(dir, 'desktop.png'), fullPage: true });

    const phone = await openConsole(host, { viewport: PHONE, mobile: true });
    // The phone shows the match the desktop started.
    await expectPage(phone.page, { match: { 'data-phase': 'autonomous' }, ...ROBOT_ENABLED, 'robot-station': { text: 'Blue 2' } });
    await assertAccessible(phone.page, 'on a phone');
    await phone.page.screenshot({ path: join(dir, 'phone.png') });
    await phone.page.screenshot({ path: join(dir, 'phone-full.png'), fullPage: true });

    // The page fits the desktop window without scrolling sideways, and the phone one too.
    for (const { page } of [desktop, phone]) {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0);
    }
    if (process.env.DRIVORA_UPDATE_DOCS_SCREENSHOT === '1') {
      copyFileSync(join(dir, 'desktop.png'), join(REPO, 'docs', 'screenshot.png'));
      copyFileSync(join(dir, 'phone.png'), join(REPO, 'docs', 'screenshot-phone.png'));
    }
  });
});
