// Helpers of the field, plot and table tests: the host with the sample robot, a telemetry feeder, the views' rows.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Host, paths } from './helpers.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const PLUGINS = () => dirname(paths().plugin);
export const ROBOT_ARGS = () => ['--extension', join(PLUGINS(), 'libdrivora_joystick.so'),
  '--extension', join(PLUGINS(), 'libdrivora_robot.so')];

// The host with the joystick plug-in and the sample robot program beside the driver station.
export function startRobotHost(extra = []) {
  return Host.start({ args: [...ROBOT_ARGS(), ...extra] });
}

// tests/web/feeder.py against a host: `count` doubles under `prefix` at
// `rate` Hz for `seconds`. `feeding` resolves once it writes, `fed` with
// the number of ticks once the server acknowledged the last one.
export function feed(host, { prefix, count, rate, seconds }) {
  const proc = spawn('/usr/bin/python3', [join(HERE, 'feeder.py'), host.wsUrl, prefix, String(count), String(rate), String(seconds)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const waiters = new Set();
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => { out += chunk; for (const w of [...waiters]) w(); });
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => { err += chunk; });
  const exited = new Promise((resolve) => proc.once('exit', (code) => { resolve(code); for (const w of [...waiters]) w(); }));
  const line = (re, timeoutMs) => new Promise((resolve, reject) => {
    const check = () => {
      const m = re.exec(out);
      if (m) { waiters.delete(check); clearTimeout(timer); resolve(m); return; }
      if (proc.exitCode !== null) { waiters.delete(check); clearTimeout(timer); reject(new Error(`feeder exited ${proc.exitCode}: ${out}${err}`)); }
    };
    const timer = setTimeout(() => { waiters.delete(check); reject(new Error(`feeder did not print ${re}: ${out}${err}`)); }, timeoutMs);
    waiters.add(check);
    check();
  });
  const feeding = line(/^feeding$/m, 10_000);
  const fed = line(/^fed (\d+)$/m, (seconds + 20) * 1000).then((m) => Number(m[1]));
  // A feeder stopped early is no failure of its own; a test awaiting it still sees the rejection.
  for (const p of [feeding, fed]) p.catch(() => {});
  return {
    feeding,
    fed,
    stop: async () => { if (proc.exitCode === null) proc.kill('SIGTERM'); await exited; },
  };
}

// A row of the table card by its key.
export const row = (page, key) => page.locator(`#table-rows li:not([hidden])[data-key="${key}"]`);

// Pins a series with the plots card's form; resolves with the message it shows.
export async function pinWithForm(page, key, element = '', target = null) {
  await page.getByTestId('plot-key').fill(key);
  await page.getByTestId('plot-element').fill(element);
  if (target !== null) await page.getByTestId('plot-target').selectOption(target);
  await page.getByTestId('plot-add').click();
  return (await page.getByTestId('plot-message').textContent()).trim();
}

// The CSV a plot's Export CSV offers, as { header, rows }.
export async function exportCsv(page, plot) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId(`plot-${plot}-export`).click()]);
  const { readFile } = await import('node:fs/promises');
  const text = await readFile(await download.path(), 'utf8');
  const [header, ...rows] = text.trimEnd().split('\r\n').map((l) => l.split(','));
  return { header, rows };
}
