// host.mjs: starts the built host with the plug-in on 127.0.0.1 and waits on conditions, for the interop tests.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

export function paths() {
  const build = resolve(process.env.DRIVORA_BUILD_DIR || join(REPO, 'build'));
  const p = {
    host: join(build, 'bin', 'ostrel-sim'),
    cli: join(build, 'bin', 'zelto'),
    plugin: join(build, 'lib', 'libdrivora.so'),
  };
  for (const f of Object.values(p)) if (!existsSync(f)) throw new Error(`missing ${f}: build first or set DRIVORA_BUILD_DIR`);
  return p;
}

const LISTENING = /^ostrel-sim: listening on http:\/\/127\.0\.0\.1:(\d+)\/$/;

export class Host {
  #proc;
  #exited;
  lines = [];
  port = 0;

  static async start(args = []) {
    const host = new Host();
    const p = paths();
    host.#proc = spawn(p.host, ['--extension', p.plugin, '--listen', '127.0.0.1:0', '--web', join(REPO, 'web'), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    host.#exited = new Promise((done) => host.#proc.once('exit', (code, signal) => done({ code, signal })));
    for (const stream of [host.#proc.stdout, host.#proc.stderr]) {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (partial + chunk).split('\n');
        partial = parts.pop();
        host.lines.push(...parts);
      });
    }
    await waitFor(() => host.lines.some((l) => LISTENING.test(l)), 10_000, 'the host to listen');
    host.port = Number(host.lines.find((l) => LISTENING.test(l)).match(LISTENING)[1]);
    return host;
  }

  get url() { return `ws://127.0.0.1:${this.port}`; }
  get zeltoUrl() { return `ws://127.0.0.1:${this.port}/zelto`; }

  async stop() {
    if (this.#proc.exitCode === null && this.#proc.signalCode === null) this.#proc.kill('SIGTERM');
    return this.#exited;
  }
}

// Polls `check` until it returns something truthy; fails after `timeoutMs`.
export async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
