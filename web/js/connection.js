// Client side of the zelto wire protocol: hello, snapshot, updates, writes and reconnection.
//
// A Connection keeps one WebSocket open to the server and opens a new one
// after every loss, waiting longer after each failed attempt (up to maxDelayMs).
// It reports three states: "connecting" (socket opening or hello sent),
// "connected" (snapshot received) and "disconnected" (waiting to retry).
// Writes are only accepted while connected; nothing is queued across a
// reconnection, because the fresh snapshot is the truth after one.

export const ConnectionState = Object.freeze({
  CONNECTING: 'connecting',
  CONNECTED: 'connected',
  DISCONNECTED: 'disconnected',
});

const PROTOCOL_VERSION = 1;

// JSON has no non-finite numbers: doubles travel as "NaN", "Infinity" and "-Infinity".
export function decodeValue(kind, value) {
  if (kind === 'double' && typeof value === 'string') {
    if (value === 'NaN') return NaN;
    if (value === 'Infinity') return Infinity;
    if (value === '-Infinity') return -Infinity;
  }
  return value;
}

export function encodeValue(kind, value) {
  if (kind === 'double' && typeof value === 'number' && !Number.isFinite(value)) {
    if (Number.isNaN(value)) return 'NaN';
    return value > 0 ? 'Infinity' : '-Infinity';
  }
  return value;
}

// The server's URL for a page served by the server itself.
export function serverUrlFor(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/zelto`;
}

// The access token from a URL fragment such as "#token=s3cret".
export function tokenFromHash(hash) {
  const params = new URLSearchParams(String(hash || '').replace(/^#/, ''));
  const token = params.get('token');
  return token === null || token === '' ? null : token;
}

export class Connection extends EventTarget {
  #url;
  #token;
  #name;
  #minDelayMs;
  #maxDelayMs;
  #helloTimeoutMs;
  #pingIntervalMs;
  #silenceLimitMs;
  #WebSocket;

  #ws = null;
  #state = ConnectionState.DISCONNECTED;
  #attempt = 0;
  #retryTimer = null;
  #retryAt = 0;
  #helloTimer = null;
  #pingTimer = null;
  #lastHeard = 0;
  #nextId = 1;
  #pending = new Map(); // id -> { resolve, reject, errors }
  #running = false;
  #lastCloseReason = '';

  constructor({
    url,
    token = null,
    name = 'drivora-web',
    minDelayMs = 250,
    maxDelayMs = 5000,
    helloTimeoutMs = 5000,
    pingIntervalMs = 5000,
    silenceLimitMs = 15000,
    WebSocketImpl = globalThis.WebSocket,
  }) {
    super();
    this.#url = url;
    this.#token = token;
    this.#name = name;
    this.#minDelayMs = minDelayMs;
    this.#maxDelayMs = maxDelayMs;
    this.#helloTimeoutMs = helloTimeoutMs;
    this.#pingIntervalMs = pingIntervalMs;
    this.#silenceLimitMs = silenceLimitMs;
    this.#WebSocket = WebSocketImpl;
  }

  get state() { return this.#state; }
  get url() { return this.#url; }
  // When the next attempt is due (a performance.now() time), or 0.
  get retryAt() { return this.#state === ConnectionState.DISCONNECTED ? this.#retryAt : 0; }

  start() {
    if (this.#running) return;
    this.#running = true;
    this.#open();
  }

  stop() {
    this.#running = false;
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#drop('stopped');
  }

  // Sends one set message. Resolves with { applied, refused, errors } once the
  // server acknowledges it; rejects when not connected or when the
  // connection is lost before the acknowledgement.
  set(entries) {
    if (this.#state !== ConnectionState.CONNECTED || !this.#ws) {
      return Promise.reject(new Error('not connected'));
    }
    const id = this.#nextId++;
    const message = {
      type: 'set',
      id,
      entries: entries.map(({ key, kind, value }) => ({ key, kind, value: encodeValue(kind, value) })),
    };
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, errors: [] });
      try {
        this.#ws.send(JSON.stringify(message));
      } catch (err) {
        this.#pending.delete(id);
        reject(err);
      }
    });
  }

  #setState(state, detail = {}) {
    this.#state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, ...detail } }));
  }

  #open() {
    if (!this.#running) return;
    this.#setState(ConnectionState.CONNECTING);
    let ws;
    try {
      ws = new this.#WebSocket(this.#url);
    } catch (err) {
      this.#lastCloseReason = String(err && err.message ? err.message : err);
      this.#scheduleRetry();
      return;
    }
    this.#ws = ws;
    ws.onopen = () => {
      if (ws !== this.#ws) return;
      const hello = { type: 'hello', version: PROTOCOL_VERSION, name: this.#name };
      if (this.#token !== null) hello.token = this.#token;
      ws.send(JSON.stringify(hello));
      this.#helloTimer = setTimeout(() => {
        if (ws === this.#ws) this.#drop('no snapshot from the server');
      }, this.#helloTimeoutMs);
    };
    ws.onmessage = (event) => {
      if (ws !== this.#ws) return;
      this.#lastHeard = performance.now();
      this.#handle(event.data);
    };
    ws.onclose = (event) => {
      if (ws !== this.#ws) return;
      this.#drop(event.reason || (event.code === 1006 ? 'connection failed' : `closed (${event.code})`));
    };
    ws.onerror = () => {
      // onclose follows and does the work.
    };
  }

  #handle(data) {
    if (typeof data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'snapshot': {
        clearTimeout(this.#helloTimer);
        this.#helloTimer = null;
        this.#attempt = 0;
        this.#lastCloseReason = '';
        const entries = decodeEntries(msg.entries);
        this.#setState(ConnectionState.CONNECTED);
        this.dispatchEvent(new CustomEvent('snapshot', { detail: { entries } }));
        this.#startPings();
        break;
      }
      case 'update':
        this.dispatchEvent(new CustomEvent('update', { detail: { entries: decodeEntries(msg.entries) } }));
        break;
      case 'ack': {
        const pending = this.#pending.get(msg.id);
        if (pending) {
          this.#pending.delete(msg.id);
          pending.resolve({ applied: msg.applied, refused: msg.refused, errors: pending.errors });
        }
        break;
      }
      case 'error': {
        const pending = msg.id !== undefined ? this.#pending.get(msg.id) : undefined;
        if (pending) pending.errors.push(msg);
        if (['unauthorized', 'bad_version', 'not_hello'].includes(msg.code)) {
          this.#lastCloseReason = msg.message || msg.code;
        }
        this.dispatchEvent(new CustomEvent('servererror', { detail: msg }));
        break;
      }
      case 'pong':
      default:
        break;
    }
  }

  #startPings() {
    clearInterval(this.#pingTimer);
    let pingId = 0;
    this.#pingTimer = setInterval(() => {
      if (!this.#ws) return;
      if (performance.now() - this.#lastHeard > this.#silenceLimitMs) {
        this.#drop('the server stopped answering');
        return;
      }
      try {
        this.#ws.send(JSON.stringify({ type: 'ping', id: ++pingId }));
      } catch {
        // onclose will follow.
      }
    }, this.#pingIntervalMs);
  }

  // Forgets the current socket at once (without waiting for its close
  // handshake) and, unless stopped, schedules the next attempt.
  #drop(reason) {
    clearTimeout(this.#helloTimer);
    clearInterval(this.#pingTimer);
    this.#helloTimer = null;
    this.#pingTimer = null;
    const ws = this.#ws;
    this.#ws = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      try { ws.close(); } catch { /* already closed */ }
    }
    if (!this.#lastCloseReason) this.#lastCloseReason = reason;
    for (const { reject } of this.#pending.values()) reject(new Error('connection lost'));
    this.#pending.clear();
    if (this.#running) {
      this.#scheduleRetry();
    } else {
      this.#setState(ConnectionState.DISCONNECTED, { reason });
    }
  }

  #scheduleRetry() {
    const base = Math.min(this.#maxDelayMs, this.#minDelayMs * 2 ** this.#attempt);
    const delay = Math.round(base * (0.8 + 0.4 * Math.random()));
    this.#attempt = Math.min(this.#attempt + 1, 16);
    this.#retryAt = performance.now() + delay;
    clearTimeout(this.#retryTimer);
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      this.#open();
    }, delay);
    const reason = this.#lastCloseReason;
    this.#lastCloseReason = '';
    this.#setState(ConnectionState.DISCONNECTED, { reason, retryInMs: delay });
  }
}

function decodeEntries(entries) {
  if (!Array.isArray(entries)) return [];
  return entries
    .filter((e) => e && typeof e.key === 'string' && typeof e.kind === 'string')
    .map((e) => ({ key: e.key, kind: e.kind, value: decodeValue(e.kind, e.value), own: e.own === true }));
}
