// Test helpers: start the real host with the plug-in, drive its CLI, open the page in Chromium, wait for page state.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { AssertionError } from 'node:assert';

import { chromium } from 'playwright-core';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const WEB_DIR = join(REPO, 'web');

// Where the binaries are: DRIVORA_BUILD_DIR, or build/ in the repository.
// DRIVORA_BIN_DIR and DRIVORA_LIB_DIR override the two halves.
export function paths() {
  const build = resolve(process.env.DRIVORA_BUILD_DIR || join(REPO, 'build'));
  const bin = resolve(process.env.DRIVORA_BIN_DIR || join(build, 'bin'));
  const lib = resolve(process.env.DRIVORA_LIB_DIR || join(build, 'lib'));
  return {
    build,
    host: join(bin, 'ostrel-sim'),
    cli: join(bin, 'zelto'),
    plugin: join(lib, 'libdrivora.so'),
    // The web root the build assembled: the page with its charting library.
    web: resolve(process.env.DRIVORA_WEB_DIR || join(build, 'share', 'ostrel-sim', 'web')),
    screenshots: resolve(process.env.DRIVORA_SCREENSHOT_DIR || join(build, 'screenshots')),
  };
}

export function checkBinaries() {
  const p = paths();
  const missing = [p.host, p.cli, p.plugin, join(p.web, 'vendor', 'uplot', 'uPlot.esm.js')].filter((f) => !existsSync(f));
  if (missing.length > 0) {
    throw new Error(`missing ${missing.join(', ')}: build the project first or set DRIVORA_BUILD_DIR`);
  }
  return p;
}

const LISTENING = /^ostrel-sim: listening on http:\/\/127\.0\.0\.1:(\d+)\/$/;

// A running ostrel-sim with the plug-in, serving web/ on 127.0.0.1. `args`
// go to ostrel-sim as they are (e.g. the match lengths). Every line is kept
// with the performance.now() time it was read at.
export class Host {
  #proc;
  #lines = [];
  #times = [];
  #waiters = new Set();
  #exited = null;
  port = 0;

  static async start({ port = 0, tokenFile = null, webDir = paths().web, args = [], timeoutMs = 10_000 } = {}) {
    const host = new Host();
    await host.#start({ port, tokenFile, webDir, args, timeoutMs });
    return host;
  }

  get origin() { return `http://127.0.0.1:${this.port}`; }
  get url() { return `${this.origin}/`; }
  get wsUrl() { return `ws://127.0.0.1:${this.port}/zelto`; }
  get lines() { return [...this.#lines]; }
  // The number of lines printed so far, to wait for lines printed after it.
  mark() { return this.#lines.length; }

  async #start({ port, tokenFile, webDir, args: extra, timeoutMs }) {
    const p = checkBinaries();
    const args = ['--extension', p.plugin, '--listen', `127.0.0.1:${port}`, '--web', webDir, ...extra];
    if (tokenFile) args.push('--token-file', tokenFile);
    this.#proc = spawn(p.host, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.#exited = new Promise((done) => this.#proc.once('exit', (code, signal) => done({ code, signal })));
    for (const stream of [this.#proc.stdout, this.#proc.stderr]) {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (partial + chunk).split('\n');
        partial = parts.pop();
        for (const line of parts) this.#add(line);
      });
    }
    this.#exited.then(({ code, signal }) => this.#add(`[exited: code ${code}, signal ${signal}]`));
    const { match } = await this.waitForLine(LISTENING, { timeoutMs, what: 'the listening line' });
    this.port = Number(match[1]);
  }

  #add(line) {
    this.#lines.push(line);
    this.#times.push(performance.now());
    for (const w of [...this.#waiters]) w();
  }

  // Resolves with { match, index, at } for the first line at or after `from`
  // matching re; `at` is when it was read (performance.now()).
  waitForLine(re, { from = 0, timeoutMs = 10_000, what = String(re) } = {}) {
    return new Promise((resolvePromise, reject) => {
      const check = () => {
        for (let i = from; i < this.#lines.length; i++) {
          const match = re.exec(this.#lines[i]);
          if (match) {
            this.#waiters.delete(check);
            clearTimeout(timer);
            resolvePromise({ match, index: i, at: this.#times[i] });
            return;
          }
        }
        if (this.#lines.some((l) => l.startsWith('[exited'))) {
          this.#waiters.delete(check);
          clearTimeout(timer);
          reject(new Error(`ostrel-sim exited before ${what}:\n${this.#lines.join('\n')}`));
        }
      };
      const timer = setTimeout(() => {
        this.#waiters.delete(check);
        reject(new Error(`timed out waiting for ${what}; ostrel-sim printed:\n${this.#lines.join('\n')}`));
      }, timeoutMs);
      this.#waiters.add(check);
      check();
    });
  }

  // Waits for lines matching each pattern in turn, each after the previous one.
  async waitForLines(patterns, { from = 0, timeoutMs = 10_000 } = {}) {
    let at = from;
    const found = [];
    for (const re of patterns) {
      const { match, index } = await this.waitForLine(re, { from: at, timeoutMs });
      found.push(match[0]);
      at = index + 1;
    }
    return found;
  }

  // Sends a signal to the host (SIGSTOP freezes it, as a hung machine would
  // leave it; SIGCONT resumes it).
  signal(name) {
    if (this.#proc && this.#proc.exitCode === null && this.#proc.signalCode === null) this.#proc.kill(name);
  }

  async stop({ timeoutMs = 5000 } = {}) {
    if (!this.#proc || this.#proc.exitCode !== null || this.#proc.signalCode !== null) return this.#exited;
    this.#proc.kill('SIGCONT'); // a frozen host would take SIGTERM only when woken
    this.#proc.kill('SIGTERM');
    const timer = setTimeout(() => this.#proc.kill('SIGKILL'), timeoutMs);
    const result = await this.#exited;
    clearTimeout(timer);
    return result;
  }
}

// Runs the command-line client against a host; resolves with its output and
// exit code when the code is one of `okCodes` (`zelto set` exits 4 when the
// plug-in settled a value on another one).
export function cli(host, args, { timeoutMs = 10_000, okCodes = [0] } = {}) {
  const { cli: exe } = paths();
  return new Promise((resolvePromise, reject) => {
    execFile(exe, ['--server', host.wsUrl, ...args], { timeout: timeoutMs }, (err, stdout, stderr) => {
      const code = err ? err.code : 0;
      if (okCodes.includes(code)) resolvePromise({ stdout, stderr, code });
      else reject(new Error(`zelto ${args.join(' ')} failed: ${err.message}\n${stdout}${stderr}`));
    });
  });
}

// `zelto watch PREFIX` against a host: one line per change, each kept with
// the performance.now() time it was read at. Stopped by stop().
export function watchCli(host, prefix, { console = false } = {}) {
  const { cli: exe } = paths();
  const args = ['--server', host.wsUrl, ...(console ? ['--console'] : []), 'watch', prefix];
  const proc = spawn(exe, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const watch = { proc, lines: [], stderr: '' };
  const waiters = new Set();
  let partial = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    const at = performance.now();
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    for (const text of parts) watch.lines.push({ text, at });
    for (const w of [...waiters]) w();
  });
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => { watch.stderr += chunk; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => {
    resolve({ code, signal });
    for (const w of [...waiters]) w();
  }));
  watch.mark = () => watch.lines.length;
  // Resolves with { text, at } for the first line at or after `from` that matches re.
  watch.waitForLine = (re, { from = 0, timeoutMs = 10_000 } = {}) => new Promise((resolve, reject) => {
    const check = () => {
      const found = watch.lines.slice(from).find((l) => re.test(l.text));
      if (found) { waiters.delete(check); clearTimeout(timer); resolve(found); return; }
      if (proc.exitCode !== null || proc.signalCode !== null) {
        waiters.delete(check); clearTimeout(timer);
        reject(new Error(`zelto watch ended before printing ${re}:\n${watch.lines.map((l) => l.text).join('\n')}${watch.stderr}`));
      }
    };
    const timer = setTimeout(() => {
      waiters.delete(check);
      reject(new Error(`zelto watch did not print ${re}; it printed:\n${watch.lines.map((l) => l.text).join('\n')}${watch.stderr}`));
    }, timeoutMs);
    waiters.add(check);
    check();
  });
  watch.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    return exited;
  };
  return watch;
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium not found on PATH (apt-get install --no-install-recommends chromium)');
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Nothing may leave the machine: every name but 127.0.0.1 fails to resolve.
    args: ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
}

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

// Every message the page receives over its WebSockets, in order, each with
// the performance.now() time the test heard of it (timeOf); the messages it
// sends (sent) and the number of sockets it opened (sockets).
export class Frames {
  #messages = [];
  #sent = [];
  #times = new Map();
  #waiters = new Set();
  sockets = 0;

  constructor(page) {
    page.on('websocket', (ws) => {
      this.sockets++;
      ws.on('framesent', ({ payload }) => {
        try { this.#sent.push(JSON.parse(payload)); } catch { /* not ours */ }
      });
      ws.on('framereceived', ({ payload }) => {
        const at = performance.now();
        let message;
        try { message = JSON.parse(payload); } catch { return; }
        this.#messages.push(message);
        this.#times.set(message, at);
        for (const w of [...this.#waiters]) w();
      });
    });
  }

  timeOf(message) { return this.#times.get(message); }

  get sent() { return [...this.#sent]; }

  // The sets the page sent, from message `from` of sent on, that wrote key with value.
  writesOf(key, value, from = 0) {
    return this.#sent.slice(from).filter((m) => m.type === 'set' && m.entries.some((e) => e.key === key && e.value === value));
  }

  mark() { return this.#messages.length; }

  // Resolves with the first message at or after `from` for which accept() holds.
  waitFor(accept, { from = 0, timeoutMs = 5000, what = 'a message' } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.#messages.slice(from).find(accept);
        if (found === undefined) return;
        this.#waiters.delete(check);
        clearTimeout(timer);
        resolve(found);
      };
      const timer = setTimeout(() => {
        this.#waiters.delete(check);
        reject(new Error(`timed out waiting for ${what}`));
      }, timeoutMs);
      this.#waiters.add(check);
      check();
    });
  }

  // The first update from `from` on that carries key with value.
  waitForUpdate(key, value, options = {}) {
    return this.waitFor(
      (m) => m.type === 'update' && m.entries.some((e) => e.key === key && e.value === value),
      { what: `an update of ${key} to ${value}`, ...options },
    );
  }
}

// Opens the page in a new context (or in `context`, as another tab of it);
// records page errors, console errors and the frames the page receives.
export async function openPage(browser, url, { viewport = DESKTOP, mobile = false, context = null } = {}) {
  if (context === null) {
    context = await browser.newContext({ viewport, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: 1 });
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(`console: ${msg.text()}`); });
  const frames = new Frames(page);
  await page.goto(url);
  return { context, page, errors, frames };
}

// Runs in the page: reads what each element shows and compares it with what is expected.
// Self-contained, since Playwright sends it to the page as source text.
function pageState({ checksById, report }) {
  const actual = {};
  let ok = true;
  for (const [id, checks] of checksById) {
    const el = document.querySelector(`[data-testid="${id}"]`);
    actual[id] = {};
    for (const [name, want] of checks) {
      let got = null;
      if (el !== null) {
        if (name === 'text') got = el.textContent.trim();
        else if (name === 'disabled') got = String(el.disabled);
        else if (name === 'visible') got = String(el.checkVisibility());
        else got = el.getAttribute(name);
      }
      actual[id][name] = got;
      if (got === null || (want.re !== undefined ? !new RegExp(want.re, want.flags).test(got) : got !== want.eq)) ok = false;
    }
  }
  return report ? actual : ok;
}

// Waits until every element named by data-testid shows the expected text or
// attributes. `expected` maps a test id to { text, <attribute>, disabled,
// visible: value }; a RegExp matches. On time-out, fails with what the page showed.
export async function expectPage(page, expected, { timeoutMs = 5000 } = {}) {
  const checksById = Object.entries(expected).map(([id, want]) => [id, Object.entries(want).map(([name, value]) =>
    [name, value instanceof RegExp ? { re: value.source, flags: value.flags } : { eq: String(value) }])]);
  try {
    await page.waitForFunction(pageState, { checksById, report: false }, { timeout: timeoutMs, polling: 50 });
  } catch (err) {
    if (!/Timeout/i.test(String(err && err.message))) throw err;
    const actual = await page.evaluate(pageState, { checksById, report: true });
    throw new AssertionError({
      message: `the page did not reach the expected state within ${timeoutMs} ms:\n` +
        `expected ${JSON.stringify(expected, (k, v) => (v instanceof RegExp ? String(v) : v))}\n` +
        `actual   ${JSON.stringify(actual)}`,
      actual, expected, operator: 'expectPage',
    });
  }
}

// Waits until no CSS transition runs, so that what is read or drawn is the
// settled look, not a colour on its way.
export async function transitionsDone(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)), null,
    { timeout: 5000, polling: 50 });
}

const AXE_SCRIPT = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// What axe-core finds wrong with the page as it stands (WCAG A and AA and its
// best practices), one line per rule with the elements it names.
export async function accessibilityViolations(page) {
  await transitionsDone(page);
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations.map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

// Every control that writes to the table.
export function controlsDisabled(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-control]')].map((el) => [el.dataset.testid, el.disabled]));
}

export function ensureDir(dir) {
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Chromium driven over its own DevTools pipe, without Playwright. Playwright
// emulates focus in every page it drives, and that keeps each of them
// visible; this browser has tabs as a person's has: the tab brought to the
// front is visible, the others are hidden and their timers throttled.
// Started as a process group of its own, so the whole browser (network
// service included) can be stopped with a signal.
export class RawBrowser {
  #proc;
  #dir;
  #nextId = 1;
  #pending = new Map();
  #exited;

  static async launch() {
    const browser = new RawBrowser();
    browser.#start();
    await browser.#send('Browser.getVersion');
    return browser;
  }

  get pid() { return this.#proc.pid; }

  #start() {
    this.#dir = mkdtempSync(join(tmpdir(), 'drivora-chromium-'));
    const args = [
      '--headless', '--remote-debugging-pipe', `--user-data-dir=${this.#dir}`,
      // Nothing may leave the machine: every name but 127.0.0.1 fails to resolve.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions',
      '--password-store=basic', '--use-mock-keychain', '--disable-dev-shm-usage',
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      'about:blank',
    ];
    this.#proc = spawn(chromiumPath(), args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true });
    this.#exited = new Promise((resolve) => this.#proc.once('exit', resolve));
    let buffer = '';
    this.#proc.stdio[4].setEncoding('utf8');
    this.#proc.stdio[4].on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\0')) >= 0) {
        const message = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        const pending = this.#pending.get(message.id);
        if (pending) {
          this.#pending.delete(message.id);
          if (message.error) pending.reject(new Error(`${pending.method}: ${message.error.message}`));
          else pending.resolve(message.result);
        }
      }
    });
    this.#exited.then(() => {
      for (const { reject, method } of this.#pending.values()) reject(new Error(`${method}: the browser exited`));
      this.#pending.clear();
    });
  }

  #send(method, params = {}, sessionId = undefined) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, method });
      this.#proc.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  }

  // A new tab at `url`, brought to the front.
  async newTab(url) {
    const { targetId } = await this.#send('Target.createTarget', { url });
    const { sessionId } = await this.#send('Target.attachToTarget', { targetId, flatten: true });
    const send = (method, params) => this.#send(method, params, sessionId);
    return {
      targetId,
      // The value of a JavaScript expression in the tab (promises awaited).
      evaluate: async (expression) => {
        const { result, exceptionDetails } = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
        if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
        return result.value;
      },
      // Polls the expression until it is truthy; fails with its last value.
      waitFor: async (expression, { timeoutMs = 5000, what = expression } = {}) => {
        const deadline = performance.now() + timeoutMs;
        let value;
        for (;;) {
          value = await send('Runtime.evaluate', { expression, returnByValue: true }).then((r) => r.result.value, () => undefined);
          if (value) return value;
          if (performance.now() > deadline) throw new AssertionError({ message: `timed out waiting for ${what} (last: ${JSON.stringify(value)})` });
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      },
      bringToFront: () => this.#send('Target.activateTarget', { targetId }),
    };
  }

  // Sends a signal to the whole browser (SIGSTOP freezes it, SIGCONT resumes).
  signal(name) { process.kill(-this.#proc.pid, name); }

  async close() {
    if (this.#proc.exitCode === null && this.#proc.signalCode === null) {
      try { process.kill(-this.#proc.pid, 'SIGCONT'); } catch { /* gone */ }
      this.#send('Browser.close').catch(() => {});
      const timer = setTimeout(() => { try { process.kill(-this.#proc.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
      await this.#exited;
      clearTimeout(timer);
    }
    // Whatever of the browser's own group outlived it.
    try { process.kill(-this.#proc.pid, 'SIGKILL'); } catch { /* none left */ }
    rmSync(this.#dir, { recursive: true, force: true });
  }
}
