// The field, the plots and the table card in Chromium, against the real host with the sample robot program.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import {
  cli, launchBrowser, openPage, expectPage, checkBinaries, accessibilityViolations, DESKTOP, PHONE,
} from './helpers.mjs';
import { startRobotHost, feed, row, pinWithForm, exportCsv } from './views-helpers.mjs';

checkBinaries();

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

async function startHost() {
  const host = await startRobotHost();
  open.push({ host });
  return host;
}

// Runs in the page before its scripts: gamepads the test moves by hand.
function stubGamepads() {
  const pads = [];
  Object.defineProperty(navigator, 'getGamepads', { configurable: true, value: () => pads.slice() });
  window.__setPad = (index, axes) => {
    const buttons = Array.from({ length: 17 }, () => ({ pressed: false, value: 0 }));
    pads[index] = { id: 'Test pad (STANDARD GAMEPAD)', index, connected: true, mapping: 'standard', timestamp: performance.now(), axes, buttons };
  };
}

async function openConsole(host, { viewport = DESKTOP, mobile = false, gamepads = false } = {}) {
  const context = await browser.newContext({ viewport, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: 1, acceptDownloads: true });
  open.push({ context });
  if (gamepads) await context.addInitScript(stubGamepads);
  const opened = await openPage(browser, host.url, { context });
  await expectPage(opened.page, { connection: { 'data-state': 'connected' } });
  return opened;
}

const rowText = async (page, key) => (await row(page, key).innerText()).replace(/\s+/g, ' ').trim();

// The table card draws only while on screen, as a person sees it.
async function waitForRow(page, key, re, { timeoutMs = 5000 } = {}) {
  await page.getByTestId('table-scroll').scrollIntoViewIfNeeded();
  await page.getByTestId('table-filter').fill(key);
  const deadline = performance.now() + timeoutMs;
  let text = '';
  for (;;) {
    text = (await row(page, key).count()) > 0 ? await rowText(page, key) : '(no row)';
    if (re.test(text)) return text;
    if (performance.now() > deadline) assert.fail(`the row of ${key} shows "${text}", not ${re}`);
    await page.waitForTimeout(50);
  }
}

describe('table card', () => {
  test('a key a client creates appears with its kind and live value; read-only keys are marked', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    await cli(host, ['set', '--kind', 'double', '/test/made', '1.5']);
    await waitForRow(page, '/test/made', /^made double 1\.5 Plot Edit$/);
    await expectPage(page, { 'table-count': { text: /^1 of \d+ entries$/ } });
    await cli(host, ['set', '/test/made', '2.25']);
    await waitForRow(page, '/test/made', /^made double 2\.25 /);

    // What each key allows, from the host's read-only prefixes and the cards that own the safety entries.
    for (const [key, want] of [
      ['/robot/pose/x', /^x double 0 read-only Plot$/],
      ['/ostrel/driver_station/enabled', /^enabled boolean false read-only$/],
      ['/sim/DS_CONTROL/mode/enabled?', /^enabled\? boolean false set with its card$/],
      ['/sim/DS_CONTROL/mode/estop?', /^estop\? boolean false set with its card$/],
      ['/sim/practice_match/running?', /^running\? boolean false set with its card$/],
      ['/sim/DS_CONTROL/timing_hz', /^timing_hz double 50 Plot Edit$/],
      ['/ostrel/joystick/0/axes', /^axes double\[\] \[\] read-only Plot$/],
      ['/robot/state', /^state string "disabled" read-only$/],
    ]) await waitForRow(page, key, want);

    // Collapsed, a prefix shows as one row with its count.
    await page.getByTestId('table-filter').fill('');
    await page.getByTestId('table-collapse').click();
    await expectPage(page, { 'table-rows': { text: /^test\/ 1$|test\/\s*1/ } });
    const folders = await page.locator('#table-rows li:not([hidden])').allInnerTexts();
    assert.deepEqual(folders.map((t) => t.replace(/\s+/g, ' ').trim()).filter((t) => /^(ostrel|robot|sim|test)\//.test(t)),
      folders.map((t) => t.replace(/\s+/g, ' ').trim()), 'only the top folders show');
    assert.deepEqual(errors, []);
  });

  test('edits a writable value with its kind, explains a correction, and makes entries of each kind', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    await waitForRow(page, '/sim/DS_CONTROL/alliance/station', /station double 1 /);
    await row(page, '/sim/DS_CONTROL/alliance/station').getByRole('button', { name: /^Edit / }).click();
    await expectPage(page, { 'table-edit-key': { text: '/sim/DS_CONTROL/alliance/station' }, 'table-edit-kind': { text: 'double' } });
    for (const [typed, status, alliance] of [
      ['two', /^Enter a number/, ''],
      ['5', /^Station 5 is out of range: 3 \(kept within 1 to 3\)\.$/, 'Station 5 is out of range: 3 (kept within 1 to 3).'],
      ['2', /^Written: \/sim\/DS_CONTROL\/alliance\/station\.$/, ''],
    ]) {
      await page.getByTestId('table-edit-value').fill(typed);
      await page.getByTestId('table-edit-apply').click();
      // The correction shows next to the alliance card's controls as well, as for its own writes.
      await expectPage(page, { 'table-edit-status': { text: status }, 'alliance-correction': { text: alliance } });
    }
    await expectPage(page, { 'robot-station': { text: 'Red 2' } });

    for (const [key, kind, typed, shown, status] of [
      ['/test/flags', 'boolean[]', 'true, false', /^flags boolean\[\] \[true, false\] Edit$/, /^Written/],
      ['/test/gains', 'double[]', '0.5, -1, NaN', /^gains double\[\] \[0\.5, -1, NaN\] Plot Edit$/, /^Written/],
      ['/test/name', 'string', 'left <b>arm</b>', /^name string "left <b>arm<\/b>" Edit$/, /^Written/],
      ['/test/kP', 'double', '1e-3', /^kP double 0\.001 Plot Edit$/, /^Written/],
      ['/test/on', 'boolean', 'maybe', null, /^Enter true or false\.$/],
      ['/robot/pose/x', 'double', '3', null, /^Refused: .*\/robot\//],
      ['/sim/DS_CONTROL/mode/enabled?', 'boolean', 'true', null, /is set with its card above\.$/],
      ['/sim/practice_match/running?', 'boolean', 'true', null, /is set with its card above\.$/],
    ]) {
      await page.getByTestId('table-new-key').fill(key);
      await page.getByTestId('table-new-kind').selectOption(kind);
      await page.getByTestId('table-new-value').fill(typed);
      await page.getByTestId('table-new-create').click();
      await expectPage(page, { 'table-new-status': { text: status } });
      if (shown) await waitForRow(page, key, shown);
    }
    // Neither card-owned write went out: the robot is disabled, no match runs.
    await expectPage(page, { 'robot-enabled': { text: 'Disabled' }, match: { 'data-phase': 'idle' } });
    // The string is shown as text, never as markup.
    assert.equal(await page.locator('#table-rows b').count(), 0);
    // The host's refusal is also told as today, in the notice.
    await expectPage(page, { notice: { text: /refused/ } });
    assert.deepEqual(errors, []);
  });

  test('stays usable with 10,000 keys: only the rows in view are in the page', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    await page.getByTestId('table-scroll').scrollIntoViewIfNeeded();
    await expectPage(page, { 'table-count': { text: /^[1-9]\d* entries$/ } });
    const before = Number((await page.getByTestId('table-count').textContent()).match(/\d+/)[0]);
    const wanted = 10_000 - before;
    // One tick of the feeder writes them all ("zelto set" looks for near names of each new key).
    await feed(host, { prefix: '/bulk', count: wanted, rate: 1, seconds: 1 }).fed;
    await expectPage(page, { 'table-count': { text: '10000 entries' } }, { timeoutMs: 10_000 });
    const inPage = await page.locator('#table-rows li').count();
    assert.ok(inPage < 80, `${inPage} rows in the page`);

    // The last key is reached by scrolling, and one key among them found by the filter.
    await page.getByTestId('table-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await row(page, '/sim/practice_match/running?').waitFor({ timeout: 5000 });
    const last = `/bulk/${wanted - 1}`;
    await page.getByTestId('table-filter').fill(last);
    await expectPage(page, { 'table-count': { text: '1 of 10000 entries' } });
    // A value changing under a filter keeps up.
    await cli(host, ['set', last, '-7']);
    await waitForRow(page, last, /double -7 /);
    await expectPage(page, { 'table-count': { text: '1 of 10000 entries' } });
    assert.ok((await page.locator('#table-rows li').count()) < 80);
    assert.deepEqual(errors, []);
  });
});

describe('plots card', () => {
  test('the default plot shows the robot wheel speeds; the form pins numbers and array elements or says why not', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    await expectPage(page, { 'plot-1-legend': { text: /\/robot\/drive\/left_speed.*\/robot\/drive\/right_speed/ } });
    assert.equal(await page.locator('[data-testid="plot-1"] canvas').count() > 0, true, 'the plot is drawn');
    for (const [key, element, target, message] of [
      ['/robot/pose/x', '', '1', ''],
      ['/robot/pose/x', '', '1', '/robot/pose/x is on Plot 1 already.'],
      ['/ostrel/joystick/0/axes', '', '1', '/ostrel/joystick/0/axes is an array: choose an element to plot.'],
      ['/ostrel/joystick/0/axes', '1', 'new', ''],
      ['/robot/state', '', '1', '/robot/state holds a string: only numbers and number arrays plot.'],
      ['/robot/pose/y', '2', '1', '/robot/pose/y is a number, not an array: leave the element empty.'],
      ['robot', '', '1', 'Enter a key, such as /robot/pose/x.'],
      ['/robot/pose/y', '-1', '1', 'Enter the element as a whole number from 0 to 255, or leave it empty.'],
    ]) assert.equal(await pinWithForm(page, key, element, target), message, `${key} ${element}`);
    await expectPage(page, {
      'plot-1-legend': { text: /left_speed.*right_speed.*\/robot\/pose\/x/ },
      'plot-2-legend': { text: /^\/ostrel\/joystick\/0\/axes\[1\]/ },
    });
    // Plot beside a table row: a number goes straight to the chosen plot.
    await waitForRow(page, '/robot/pose/heading_deg', /heading_deg double/);
    await row(page, '/robot/pose/heading_deg').getByRole('button', { name: /^Plot / }).click();
    await expectPage(page, { 'plot-1-legend': { text: /heading_deg/ } });
    await page.getByTestId('plot-2-remove').click();
    await page.getByTestId('plot-2').waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(await page.getByTestId('plot-target').locator('option').allTextContents().then((o) => o.join()), 'Plot 1,New plot');
    assert.deepEqual(errors, []);
  });

  test('a plot receives every value of a 50 Hz series over 5 s, in order; pause holds it for export', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host);
    assert.equal(await pinWithForm(page, '/feed/0', ''), '');
    const feeder = feed(host, { prefix: '/feed', count: 1, rate: 50, seconds: 5 });
    await feeder.feeding;
    const ticks = await feeder.fed;
    await expectPage(page, { 'plot-1-legend': { text: new RegExp(`/feed/0\\s*${ticks - 1}\\s*Remove`) } });

    const { header, rows } = await exportCsv(page, 1);
    assert.deepEqual(header, ['time', 'seconds', '/robot/drive/left_speed', '/robot/drive/right_speed', '/feed/0']);
    const got = rows.map((r) => r[4]).filter((v) => v !== '').map(Number);
    assert.deepEqual(got, Array.from({ length: ticks }, (_, i) => i), 'every value, in order');
    const times = rows.map((r) => Date.parse(r[0]));
    assert.ok(times.every((t, i) => i === 0 || t >= times[i - 1]), 'rows in time order');

    // Paused, the plot and its export keep the window they showed.
    await page.getByTestId('plot-1-pause').click();
    await expectPage(page, { 'plot-1-pause': { 'data-paused': 'true', text: 'Resume' } });
    const more = feed(host, { prefix: '/feed', count: 1, rate: 50, seconds: 1 });
    await more.fed;
    const paused = await exportCsv(page, 1);
    assert.deepEqual(paused.rows.map((r) => r[4]).filter((v) => v !== '').map(Number).slice(-3), [ticks - 3, ticks - 2, ticks - 1]);
    await expectPage(page, { 'plot-1-legend': { text: new RegExp(`/feed/0\\s*${ticks - 1}\\s*Remove`) } });
    await page.getByTestId('plot-1-pause').click();
    await expectPage(page, { 'plot-1-pause': { 'data-paused': 'false', text: 'Pause' } });
    await expectPage(page, { 'plot-1-legend': { text: /\/feed\/0\s*49\s*Remove/ } });

    // A shorter window keeps and exports only its own stretch.
    await page.getByTestId('plot-window').selectOption('10');
    const short = await exportCsv(page, 1);
    const span = (Date.parse(short.rows.at(-1)[0]) - Date.parse(short.rows[0][0])) / 1000;
    assert.ok(short.rows.length > 0 && span <= 10, `${short.rows.length} rows over ${span} s`);
    assert.deepEqual(errors, []);
  });
});

describe('field card', () => {
  test('the robot moves on the field with joystick 0 while enabled, stops on disable, and greys when offline', async () => {
    const host = await startHost();
    const { page, errors } = await openConsole(host, { gamepads: true });
    const pose = () => page.getByTestId('field-canvas').evaluate((el) => ({ x: Number(el.dataset.x), y: Number(el.dataset.y), heading: Number(el.dataset.heading) }));
    await expectPage(page, { 'field-state': { text: 'disabled' }, 'field-canvas': { 'data-x': '0', 'data-look': 'live' } });
    await page.evaluate(() => window.__setPad(0, [0, 0, 0, 0]));
    await page.getByTestId('enable').click();
    await expectPage(page, { 'field-state': { text: 'teleop' }, 'robot-enabled': { text: 'Enabled' } });
    // Left stick forward and a little right: forward, turning clockwise.
    await page.evaluate(() => window.__setPad(0, [0.4, -1, 0, 0]));
    await page.waitForFunction(() => Number(document.getElementById('field-canvas').dataset.x) > 0.5, null, { timeout: 10_000 });
    await page.waitForFunction(() => Number(document.getElementById('field-canvas').dataset.heading) < -5, null, { timeout: 10_000 });
    await expectPage(page, { 'field-pose': { text: /^x \d+(\.\d+)? m, y -?\d+(\.\d+)? m, heading -\d+(\.\d+)?°$/ } });

    await page.getByTestId('disable').click();
    await expectPage(page, { 'field-state': { text: 'disabled' }, 'robot-enabled': { text: 'Disabled' } });
    const stopped = await pose();
    // A measurement window: the stick is still held, and the robot stays put.
    await page.waitForTimeout(1000);
    assert.deepEqual(await pose(), stopped);

    await host.stop();
    await expectPage(page, { 'field-stale': { visible: 'true' }, 'field-canvas': { 'data-look': 'stale', 'data-x': String(stopped.x) } });
    await expectPage(page, { 'plots-stale': { visible: 'true' }, 'table-stale': { visible: 'true' } });
    // Offline nothing in the new cards writes.
    for (const id of ['table-edit-apply', 'table-new-create']) await expectPage(page, { [id]: { disabled: 'true' } });
    assert.deepEqual(errors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED/.test(e)), []);
  });
});

describe('views at every width', () => {
  for (const { name, viewport, mobile } of [
    { name: 'desktop', viewport: DESKTOP, mobile: false },
    { name: 'phone', viewport: PHONE, mobile: true },
  ]) {
    test(`axe finds nothing in the field, plots and table, and they fit the ${name}`, async () => {
      const host = await startHost();
      const { page, errors } = await openConsole(host, { viewport, mobile });
      assert.equal(await pinWithForm(page, '/robot/pose/x', ''), '');
      await waitForRow(page, '/sim/DS_CONTROL/timing_hz', /timing_hz/);
      await row(page, '/sim/DS_CONTROL/timing_hz').getByRole('button', { name: /^Edit / }).click();
      await page.getByTestId('table-filter').fill('');
      await page.getByTestId('table-new-value').fill('x');
      await page.getByTestId('table-new-create').click();
      await expectPage(page, { 'table-new-status': { text: /^A key starts with/ } });
      assert.deepEqual(await accessibilityViolations(page), [], `axe-core, ${name}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, 'no sideways scrolling');
      // The new cards come after the safety controls.
      const order = await page.evaluate(() => ['card-enable', 'card-estop', 'card-field', 'card-plots', 'card-table']
        .map((c) => document.querySelector(`.${c}`).getBoundingClientRect().top));
      assert.deepEqual([...order].sort((a, b) => a - b), order);
      // Every row in view and the plot fit the card.
      const widths = await page.evaluate(() => ({
        card: document.querySelector('.card-table').clientWidth,
        rows: Math.max(...[...document.querySelectorAll('#table-rows li:not([hidden])')].map((li) => li.scrollWidth)),
        plot: document.querySelector('[data-testid="plot-1"] canvas').getBoundingClientRect().width,
        plotCard: document.querySelector('.card-plots').clientWidth,
      }));
      assert.ok(widths.rows <= widths.card, `rows ${widths.rows} px in a ${widths.card} px card`);
      assert.ok(widths.plot <= widths.plotCard, `plot ${widths.plot} px in a ${widths.plotCard} px card`);
      assert.deepEqual(errors, []);
    });
  }
});
