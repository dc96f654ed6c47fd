// The plots' cost over a long run: 20 series at 50 Hz, the page's JS heap and its main thread's busy share.
//
// DRIVORA_PLOT_SOAK_S sets the length (default 60 s; 600 for the full
// run). The heap, its floor after garbage collections, is compared between
// min(60 s, half the run) and the end: it may grow by at most a fifth.
// The main thread's busy share (the renderer's task time over wall time)
// is taken over the same stretch: at or under 20 % in the full run, the
// measurement that counts; a short run, on whatever else the machine is
// doing, only guards against a gross regression (30 %) and prints it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, openPage, expectPage, checkBinaries, DESKTOP } from './helpers.mjs';
import { startRobotHost, feed, pinWithForm, exportCsv } from './views-helpers.mjs';

checkBinaries();
const SOAK_S = Number(process.env.DRIVORA_PLOT_SOAK_S || 60);
const REFERENCE_S = Math.min(60, SOAK_S / 2);
const SERIES = 20;
const RATE_HZ = 50;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const until = (at) => new Promise((resolve) => setTimeout(resolve, Math.max(0, at - performance.now())));

test(`20 series at 50 Hz for ${SOAK_S} s: the heap stays bounded and the main thread mostly idle`, { timeout: (SOAK_S + 120) * 1000 }, async (t) => {
  const host = await startRobotHost();
  t.after(() => host.stop());
  const context = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true });
  t.after(() => context.close());
  const { page, errors } = await openPage(browser, host.url, { context });
  await expectPage(page, { connection: { 'data-state': 'connected' } });
  // On screen, as a person watching them would have them: off screen they are not drawn.
  await page.locator('.card-plots').scrollIntoViewIfNeeded();
  await page.getByTestId('plot-new').click();
  for (let j = 0; j < SERIES; j++) assert.equal(await pinWithForm(page, `/soak/${j}`, '', j < SERIES / 2 ? '1' : '2'), '');

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  // The heap after a collection swings by a fifth with what is in flight at
  // that moment (frames being read, a plot being drawn): the lowest of
  // three readings a quarter second apart is the floor that could grow.
  const heapFloor = async () => {
    let floor = Infinity;
    for (let i = 0; i < 3; i++) {
      if (i > 0) await new Promise((resolve) => setTimeout(resolve, 250));
      await cdp.send('HeapProfiler.collectGarbage');
      floor = Math.min(floor, (await cdp.send('Runtime.getHeapUsage')).usedSize);
    }
    return floor;
  };
  const measure = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const at = { task: metrics.find((m) => m.name === 'TaskDuration').value, wall: performance.now() / 1000 };
    return { ...at, heap: await heapFloor() };
  };

  const feeder = feed(host, { prefix: '/soak', count: SERIES, rate: RATE_HZ, seconds: SOAK_S + 5 });
  t.after(() => feeder.stop());
  await feeder.feeding;
  const start = performance.now();
  // Measurement windows: the figures over this stretch are the point.
  await until(start + REFERENCE_S * 1000);
  const reference = await measure();
  await until(start + SOAK_S * 1000);
  const end = await measure();

  // The window holds every value of the last 30 s of each series, in order.
  const { header, rows } = await exportCsv(page, 1);
  const column = header.indexOf('/soak/0');
  const values = rows.map((r) => r[column]).filter((v) => v !== '').map(Number);
  assert.ok(values.length >= 30 * RATE_HZ * 0.95, `${values.length} values in the 30 s window`);
  assert.ok(values.every((v, i) => i === 0 || v === values[i - 1] + 1), 'none lost, in order');

  const busy = (end.task - reference.task) / (end.wall - reference.wall);
  const growth = end.heap / reference.heap;
  const mib = (b) => (b / 1048576).toFixed(2);
  const figures = `heap ${mib(reference.heap)} MiB at ${REFERENCE_S} s, ${mib(end.heap)} MiB at ${SOAK_S} s ` +
    `(x${growth.toFixed(3)}); main thread busy ${(busy * 100).toFixed(1)} % from ${REFERENCE_S} s to ${SOAK_S} s`;
  t.diagnostic(figures);
  console.log(`plot soak: ${figures}`);
  assert.ok(growth <= 1.2, figures);
  assert.ok(busy <= (SOAK_S >= 600 ? 0.2 : 0.3), figures);
  assert.deepEqual(errors, []);
});
