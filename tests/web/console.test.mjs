// The page as the robot's console, against the real ostrel-sim: a page that
// goes while it holds control disables the robot for every client, and a
// healthy page in a background tab keeps control.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import {
  Host, RawBrowser, launchBrowser, openPage, expectPage, watchCli, checkBinaries, accessibilityViolations,
} from './helpers.mjs';
import { LOOK_COLOURS } from '../../web/js/status.js';
import { SLOW_LINK_MS } from '../../web/js/cards/indicator.js';

checkBinaries();

// Long enough that no test outlives the autonomous phase.
const MATCH_ARGS = ['--match-autonomous', '60', '--match-teleop', '60'];
// The host's default console timeout, for the figures printed.
const CONSOLE_TIMEOUT_MS = 500;
// Far above the timeout, so a slow machine does not fail the test.
const LOSS_BOUND_MS = 3000;

const ROBOT_ENABLED = '/ostrel/driver_station/enabled';
const ENABLED_FALSE = /^\/sim\/DS_CONTROL\/mode\/enabled\? boolean false$/;
const ENABLED_TRUE = /^\/sim\/DS_CONTROL\/mode\/enabled\? boolean true$/;

let browser;
const cleanup = [];

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => {
  for (const fn of cleanup.splice(0).reverse()) await fn();
});

async function startHost(extra = []) {
  const host = await Host.start({ args: [...MATCH_ARGS, ...extra] });
  cleanup.push(() => host.stop());
  return host;
}

async function openConsole(host) {
  const opened = await openPage(browser, host.url);
  cleanup.push(() => opened.context.close());
  await expectPage(opened.page, { connection: { 'data-state': 'connected' } });
  return opened;
}

function watch(host) {
  const w = watchCli(host, '/sim/DS_CONTROL/mode/');
  cleanup.push(() => w.stop());
  return w;
}

async function rawBrowser() {
  const raw = await RawBrowser.launch();
  cleanup.push(() => raw.close());
  return raw;
}

const byId = (id) => `document.querySelector('[data-testid="${id}"]')`;
const CONNECTED = `${byId('connection')}.dataset.state === 'connected'`;
// The count-down the page shows, in seconds, or null.
const COUNTDOWN_SECONDS = `(() => {
  const m = /^(\\d+):(\\d\\d)$/.exec(${byId('match-countdown')}.textContent.trim());
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
})()`;

const ms = (t) => `${Math.round(t)} ms`;

// Waits until the match, as a page shows it, has gone on for `seconds` more.
async function matchGoesOn(tab, seconds) {
  const start = await tab.waitFor(COUNTDOWN_SECONDS, { what: 'a count-down on the page' });
  await tab.waitFor(`${COUNTDOWN_SECONDS} !== null && ${COUNTDOWN_SECONDS} <= ${start - seconds}`,
    { timeoutMs: (seconds + 5) * 1000, what: `${seconds} s more of the match` });
}

describe('a console that goes disables the robot', () => {
  test('closing the page mid-match: every other client sees the robot disabled', async () => {
    const host = await startHost();
    const cli = watch(host);
    const a = await openConsole(host);
    const b = await openConsole(host);

    await a.page.getByTestId('match-start').click();
    await expectPage(b.page, { match: { 'data-phase': 'autonomous' }, 'robot-enabled': { text: 'Enabled' } });
    await host.waitForLine(/robot autonomous enabled/);
    await cli.waitForLine(ENABLED_TRUE);
    const fromHost = host.mark();
    const fromCli = cli.mark();
    const fromFrames = b.frames.mark();

    const closedAt = performance.now();
    await a.page.close();
    const frame = await b.frames.waitFor(
      (m) => m.type === 'update' && m.entries.some((e) => e.key === ROBOT_ENABLED && e.value === false),
      { from: fromFrames, timeoutMs: 10_000, what: 'the robot disabled, on the second page' });
    const { at: hostAt } = await host.waitForLine(/robot autonomous disabled/, { from: fromHost });
    const { at: cliAt } = await cli.waitForLine(ENABLED_FALSE, { from: fromCli });
    const pageAfter = b.frames.timeOf(frame) - closedAt;
    console.log(`page closed -> robot disabled: second page ${ms(pageAfter)}, host line ${ms(hostAt - closedAt)}, ` +
      `zelto watch ${ms(cliAt - closedAt)} (console timeout ${CONSOLE_TIMEOUT_MS} ms)`);
    assert.ok(pageAfter < LOSS_BOUND_MS, `disabled ${ms(pageAfter)} after the page closed`);

    await expectPage(b.page, {
      'enabled-state': { text: 'Disabled' },
      'robot-enabled': { text: 'Disabled' },
      match: { 'data-phase': 'idle', 'data-result': /^(cancelled|disabled)$/ },
    });
  });

  test('a frozen browser: the robot is disabled once the console timeout passes', async () => {
    const host = await startHost();
    const cli = watch(host);
    const raw = await rawBrowser();
    const tab = await raw.newTab(host.url);
    await tab.waitFor(CONNECTED, { what: 'the page connected' });
    await tab.evaluate(`${byId('match-start')}.click()`);
    await host.waitForLine(/robot autonomous enabled/);
    await cli.waitForLine(ENABLED_TRUE);
    const fromHost = host.mark();
    const fromCli = cli.mark();

    // The whole browser stops, network service and all: nothing answers the server's pings.
    const stoppedAt = performance.now();
    raw.signal('SIGSTOP');
    const disabled = await cli.waitForLine(ENABLED_FALSE, { from: fromCli });
    const { at: hostAt } = await host.waitForLine(/robot autonomous disabled/, { from: fromHost });
    const after = disabled.at - stoppedAt;
    console.log(`browser frozen -> robot disabled: zelto watch ${ms(after)}, host line ${ms(hostAt - stoppedAt)} ` +
      `(console timeout ${CONSOLE_TIMEOUT_MS} ms)`);
    assert.ok(after < LOSS_BOUND_MS, `disabled ${ms(after)} after the browser froze`);

    // Running again, the page finds its connection gone and connects anew,
    // as a console that holds nothing: the robot stays disabled.
    raw.signal('SIGCONT');
    await tab.waitFor(`${CONNECTED} && ${byId('robot-enabled')}.textContent === 'Disabled'`,
      { timeoutMs: 15_000, what: 'the page connected again, showing the robot disabled' });
    // From the disable on: the watch prints every write, and the plug-in's
    // write-back of the start's enable may reach it after the enable itself.
    const sinceDisabled = cli.lines.slice(cli.lines.indexOf(disabled) + 1);
    assert.deepEqual(sinceDisabled.filter((l) => ENABLED_TRUE.test(l.text)), [],
      `zelto watch printed:\n${cli.lines.map((l) => `${ms(l.at)} ${l.text}`).join('\n')}`);
  });
});

describe('a silent host shows as lost', () => {
  // What the page promises: NO CONNECTION within the console timeout plus
  // 250 ms of the host's last frame; what a loaded machine may add to it.
  const BOUND_MS = CONSOLE_TIMEOUT_MS + 250;
  const MARGIN_MS = 250;

  test('a frozen host: NO CONNECTION, every control disabled and the last values greyed, within the bound', async () => {
    const host = await startHost();
    const { page } = await openConsole(host);
    await page.getByTestId('enable').click();
    await expectPage(page, { banner: { 'data-look': 'enabled' }, 'robot-enabled': { text: 'Enabled' } });
    // The page notes, on the wall clock the test shares, the moment the
    // banner says NO CONNECTION with every control disabled.
    await page.evaluate(() => {
      window.lostAt = null;
      const lost = () => document.querySelector('[data-testid="banner"]').dataset.look === 'offline' &&
        [...document.querySelectorAll('[data-control]')].every((el) => el.disabled);
      new MutationObserver(() => {
        if (window.lostAt === null && lost()) window.lostAt = Date.now();
      }).observe(document.body, { attributes: true, subtree: true, childList: true, characterData: true });
    });
    const fromHost = host.mark();

    // While enabled the host's robot view changes 50 times a second, so the
    // page heard it a moment before this.
    const frozenAt = Date.now();
    host.signal('SIGSTOP');
    await page.waitForFunction(() => window.lostAt !== null, null, { timeout: 10_000, polling: 20 });
    const after = (await page.evaluate(() => window.lostAt)) - frozenAt;
    console.log(`host frozen -> page shows NO CONNECTION after ${ms(after)} ` +
      `(console timeout ${CONSOLE_TIMEOUT_MS} ms, bound ${BOUND_MS} ms)`);
    assert.ok(after < BOUND_MS + MARGIN_MS, `NO CONNECTION ${ms(after)} after the host froze`);
    // Exactly as when the connection closes: the last values stay, marked
    // as last known, and nothing can be pressed.
    await expectPage(page, {
      'banner-headline': { text: 'NO CONNECTION' },
      'robot-stale': { visible: 'true' },
      'robot-enabled': { text: 'Enabled' },
      connection: { 'data-state': /^(disconnected|connecting)$/ },
    });
    const controls = await page.evaluate(() => [...document.querySelectorAll('[data-control]')].map((el) => [el.dataset.testid, el.disabled]));
    assert.ok(controls.length >= 15, `found ${controls.length} controls`);
    assert.deepEqual(controls.filter(([, disabled]) => !disabled), [], 'no control is usable');
    assert.deepEqual(await page.evaluate(() => [...new Set([...document.querySelectorAll('.state-label')].map((el) => el.textContent))]),
      ['Last known:']);

    // Woken, the host finds its console gone and disables the robot; the
    // page connects anew and shows it.
    host.signal('SIGCONT');
    await host.waitForLine(/robot \w+ disabled/, { from: fromHost });
    await expectPage(page, {
      connection: { 'data-state': 'connected' },
      banner: { 'data-look': 'disabled' },
      'robot-enabled': { text: 'Disabled' },
    }, { timeoutMs: 15_000 });
  });
});

describe('the header shows the link as the page sees it', () => {
  test('the round trip of the heartbeat: fresh while updates flow, amber while the host is held up', async () => {
    // A console timeout far above the hold, so that holding the host is a
    // slow link, not a lost one.
    const host = await startHost(['--console-timeout-ms', '5000']);
    const { page, frames } = await openConsole(host);
    const FIGURE = /^· (<1|\d+) ms$/;
    await expectPage(page, {
      'connection-text': { text: 'Connected' },
      'connection-link': { text: FIGURE, visible: 'true' },
      connection: { 'data-link': 'ok' },
    });

    // Enabled, the robot's view changes 50 times a second, and the page
    // still pings once a second for the figure.
    await page.getByTestId('enable').click();
    await expectPage(page, { 'robot-enabled': { text: 'Enabled' } });
    const since = performance.now();
    let from = frames.mark();
    for (let i = 1; i <= 3; i++) {
      await frames.waitFor((m) => m.type === 'pong', { from, timeoutMs: 5000, what: `pong ${i} while updates flow` });
      from = frames.mark();
    }
    const took = performance.now() - since;
    assert.ok(took > 1500, `3 pongs in ${ms(took)}: about one a second, not one per quiet spell`);

    // Held, the host answers nothing: the ping the page sends waits, and
    // the figure counts its wait, amber past SLOW_LINK_MS.
    const fromHost = host.mark();
    host.signal('SIGSTOP');
    try {
      await expectPage(page, {
        connection: { 'data-link': 'slow', 'data-state': 'connected' },
        'connection-link': { text: FIGURE },
        'connection-text': { text: 'Connected' },
      });
      const slow = await page.evaluate(() => ({
        figure: Number(/\d+/.exec(document.getElementById('connection-link').textContent)?.[0]),
        colour: getComputedStyle(document.getElementById('connection-link')).color,
      }));
      assert.ok(slow.figure > SLOW_LINK_MS, `figure ${slow.figure} ms`);
      assert.equal(slow.colour, `rgb(${LOOK_COLOURS.offline.slice(1).match(/../g).map((h) => parseInt(h, 16)).join(', ')})`);
      assert.deepEqual(await accessibilityViolations(page), [], 'axe-core, with the link amber');
    } finally {
      host.signal('SIGCONT');
    }
    // Resumed, the next pongs come quickly again: the page held on.
    await expectPage(page, { connection: { 'data-link': 'ok', 'data-state': 'connected' }, 'connection-link': { text: FIGURE } });
    assert.equal(frames.sockets, 1, 'the same connection throughout');
    assert.deepEqual(host.lines.slice(fromHost).filter((l) => / disabled/.test(l)), [], 'the robot stayed enabled');

    // Gone, the figure goes with it.
    await host.stop();
    await expectPage(page, {
      banner: { 'data-look': 'offline' },
      'banner-headline': { text: 'NO CONNECTION' },
      'connection-link': { text: '', visible: 'false' },
      connection: { 'data-state': /^(disconnected|connecting)$/, 'data-link': '' },
    });
  });
});

describe('a healthy console keeps control', () => {
  test('a page in a background tab keeps the robot enabled', async () => {
    const host = await startHost();
    const raw = await rawBrowser();
    const a = await raw.newTab(host.url);
    await a.waitFor(CONNECTED, { what: 'page A connected' });
    await a.evaluate(`${byId('match-start')}.click()`);
    await host.waitForLine(/robot autonomous enabled/);
    const from = host.mark();

    const b = await raw.newTab(host.url);
    await b.bringToFront();
    await a.waitFor(`document.visibilityState === 'hidden'`, { what: 'page A hidden behind page B' });
    await b.waitFor(CONNECTED, { what: 'page B connected' });
    const late = await a.evaluate(`new Promise((done) => { const t = performance.now(); setTimeout(() => done(performance.now() - t), 10); })`);
    console.log(`background tab: a 10 ms timer ran after ${ms(late)}`);

    // Many console timeouts, and many of the page's own heartbeat checks at
    // once-a-second throttling, of the match as the host counts it down.
    // Had either page A's heartbeat or the browser dropped its socket, the
    // robot would be disabled by now: a new connection holds no control.
    await matchGoesOn(b, 6);
    const disabledLines = () => host.lines.slice(from).filter((l) => / disabled/.test(l));
    assert.deepEqual(disabledLines(), []);
    assert.equal(await a.evaluate('document.visibilityState'), 'hidden');
    assert.equal(await a.evaluate(CONNECTED), true, 'page A is still connected');
    assert.equal(await a.evaluate(`${byId('match')}.dataset.phase`), 'autonomous');
    assert.equal(await b.evaluate(`${byId('robot-enabled')}.textContent`), 'Enabled');
  });
});
