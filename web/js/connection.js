// Client side of the zelto wire protocol: hello, snapshot, updates, writes and reconnection.
//
// A Connection keeps one WebSocket open to the server and opens a new one
// after every loss, waiting longer after each failed attempt (up to maxDelayMs).
// It reports four states: "connecting" (socket opening or hello sent),
// "connected" (snapshot received), "disconnected" (waiting to retry) and
// "unauthorized" (the server refused the token, or wanted one: no retry until
// setToken() and start(), since the same hello would only be refused again).
// Writes are only accepted while connected; nothing is queued across a
// reconnection, because the fresh snapshot is the truth after one.
//
// The page says it is a console in its hello: the server then pings it at
// the WebSocket level (the browser answers by itself) and, when the page
// goes while it holds control (it enabled the robot or started a match),
// disables the robot.
//
// The page's own heartbeat is there for the opposite case: a server that
// went without closing the socket (frozen, its machine gone, a cable
// pulled) must show as lost instead of "Connected", as fast as the server
// would notice this page gone. The server's WebSocket pings cannot tell the
// page that, since the browser answers them without showing them to the
// page. So whenever the page has heard nothing for quietMs it sends a
// protocol ping, and any frame received after it counts as the answer; a
// ping left unanswered for the server's console timeout (its snapshot names
// it; silenceLimitMs otherwise) drops the connection, within that timeout
// plus quietMs of the server's last frame. While updates flow no ping is
// needed; one that shows the round trip (probeMs) still sends one that
// often, so the figure stays fresh.
//
// The round trip is timed from a ping to the pong of the same id (the
// server answers in order, so it counts the server's queue too). While a
// ping waits longer than the last round trip took, its wait is the figure:
// a link that goes quiet shows as slow before it shows as lost.
//
// The heartbeat must never drop a healthy connection: dropping it is what
// makes the server see its console leave and disable the robot. Browsers
// run the timers of a background tab late (once a second, or once a minute
// after a while), and none while they freeze a page or its thread is busy,
// though the browser goes on answering the server's pings. (Chromium 156
// closes the socket of a page it wakes from a freeze; the page then
// connects anew, holding no control: the safe side.) So silence is counted
// only from a ping this page really sent, timed when its timer really ran.
// And a check that runs late, after the page itself did not run, never
// drops at once: it looks again a moment later, so that an answer that
// waited in the page's queue meanwhile is read between the two checks.

export const ConnectionState = Object.freeze({
  CONNECTING: 'connecting',
  CONNECTED: 'connected',
  DISCONNECTED: 'disconnected',
  UNAUTHORIZED: 'unauthorized',
});

const PROTOCOL_VERSION = 1;

// A check this late ran after the page itself was held up (frozen, busy or
// throttled); it takes a second look RECHECK_MS later, once frames queued
// meanwhile are read.
const LATE_MS = 100;
const RECHECK_MS = 20;

const realTimers = Object.freeze({
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (timer) => clearTimeout(timer),
});

// JSON has no non-finite numbers: doubles travel as "NaN", "Infinity" and
// "-Infinity", alone and as the elements of a double[].
export function decodeValue(kind, value) {
  if (kind === 'double[]' && Array.isArray(value)) return value.map((v) => decodeValue('double', v));
  if (kind === 'double' && typeof value === 'string') {
    if (value === 'NaN') return NaN;
    if (value === 'Infinity') return Infinity;
    if (value === '-Infinity') return -Infinity;
  }
  return value;
}

export function encodeValue(kind, value) {
  if (kind === 'double[]' && Array.isArray(value)) return value.map((v) => encodeValue('double', v));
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

// The access token from a URL fragment such as "#token=s3cret", taken
// byte for byte: only percent escapes are decoded. (Form decoding, as
// URLSearchParams does it, would turn a "+" of the token into a space.)
export function tokenFromHash(hash) {
  for (const part of String(hash || '').replace(/^#/, '').split('&')) {
    if (!part.startsWith('token=')) continue;
    const raw = part.slice('token='.length);
    let token;
    try {
      token = decodeURIComponent(raw);
    } catch {
      token = raw; // a stray "%" is part of the token
    }
    return token === '' ? null : token;
  }
  return null;
}

// The fragment with its token part taken out ("" when nothing else is left),
// so that the token does not stay in the address bar, the history or a
// bookmark once read.
export function hashWithoutToken(hash) {
  const rest = String(hash || '').replace(/^#/, '').split('&').filter((part) => part !== '' && !part.startsWith('token='));
  return rest.length > 0 ? `#${rest.join('&')}` : '';
}

export class Connection extends EventTarget {
  #url;
  #token;
  #name;
  #console;
  #minDelayMs;
  #maxDelayMs;
  #helloTimeoutMs;
  #quietMs;
  #probeMs;
  #silenceLimitMs;
  #WebSocket;
  #timers;

  #ws = null;
  #state = ConnectionState.DISCONNECTED;
  #attempt = 0;
  #retryTimer = null;
  #retryAt = 0;
  #helloTimer = null;
  #beatTimer = null;
  #beatDue = 0; // when the armed heartbeat check is due
  #framesHeard = 0; // frames received on the current socket
  #heardAt = 0; // when the last of them came
  #limitMs = 0; // silence allowed after a ping on this socket
  #ping = null; // the unanswered ping: { sentAt, framesHeard, overdue }
  #pingAt = -Infinity; // when the last ping went out on this socket
  #waiting = new Map(); // ping id -> sentAt, for the pings no pong answered yet
  #roundTripMs = null; // the last ping's round trip on this socket
  #nextPingId = 1;
  #nextId = 1;
  #pending = new Map(); // id -> { resolve, reject, errors }
  #running = false;
  #lastCloseReason = '';
  #tokenRefused = false; // the server answered this socket's hello with unauthorized

  constructor({
    url,
    token = null,
    name = 'drivora-web',
    console = true,
    minDelayMs = 250,
    maxDelayMs = 5000,
    helloTimeoutMs = 5000,
    quietMs = 150,
    probeMs = null, // a ping at least this often while updates flow; null: none
    silenceLimitMs = 500, // the protocol's default console timeout, for a server that names none
    WebSocketImpl = globalThis.WebSocket,
    timers = realTimers,
  }) {
    super();
    this.#url = url;
    this.#token = token;
    this.#name = name;
    this.#console = console;
    this.#minDelayMs = minDelayMs;
    this.#maxDelayMs = maxDelayMs;
    this.#helloTimeoutMs = helloTimeoutMs;
    this.#quietMs = quietMs;
    this.#probeMs = probeMs;
    this.#silenceLimitMs = silenceLimitMs;
    this.#WebSocket = WebSocketImpl;
    this.#timers = timers;
  }

  get state() { return this.#state; }
  get url() { return this.#url; }
  // Whether a token goes with the next hello.
  get hasToken() { return this.#token !== null; }

  // The token for the next hello (null for none); start() then connects with it.
  setToken(token) {
    this.#token = token === '' ? null : token;
  }
  // When the next attempt is due (a time of the timers' clock, performance.now()), or 0.
  get retryAt() { return this.#state === ConnectionState.DISCONNECTED ? this.#retryAt : 0; }

  start() {
    if (this.#running) return;
    this.#running = true;
    this.#open();
  }

  stop() {
    this.#running = false;
    this.#timers.clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#drop('stopped');
  }

  // Sends one set message. Resolves with { applied, refused, errors, settled }
  // once the server acknowledges it, which it does after the plug-in has
  // handled the writes: `settled` lists each written entry that now holds
  // another value than written ({ key, kind, value, reason }), `errors` the
  // refusals. Rejects when not connected or when the connection is lost
  // before the acknowledgement.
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
    // Counted from the attempt, not from the open: a frozen server's kernel
    // still takes the connection, and the upgrade then never comes.
    this.#helloTimer = this.#timers.setTimeout(() => {
      if (ws === this.#ws) this.#drop('no snapshot from the server');
    }, this.#helloTimeoutMs);
    ws.onopen = () => {
      if (ws !== this.#ws) return;
      const hello = { type: 'hello', version: PROTOCOL_VERSION, name: this.#name, console: this.#console };
      if (this.#token !== null) hello.token = this.#token;
      ws.send(JSON.stringify(hello));
    };
    ws.onmessage = (event) => {
      if (ws !== this.#ws) return;
      this.#framesHeard++;
      this.#heardAt = this.#timers.now();
      if (this.#ping !== null) {
        // Answered: the next ping waits for the next quiet spell.
        this.#ping = null;
        this.#armBeat(this.#quietMs);
      }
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
        this.#timers.clearTimeout(this.#helloTimer);
        this.#helloTimer = null;
        this.#attempt = 0;
        this.#lastCloseReason = '';
        const entries = decodeEntries(msg.entries);
        const timeout = msg.console_timeout_ms;
        this.#limitMs = Number.isSafeInteger(timeout) && timeout > 0 ? timeout : this.#silenceLimitMs;
        this.#setState(ConnectionState.CONNECTED);
        this.dispatchEvent(new CustomEvent('snapshot', { detail: { entries } }));
        this.#startHeartbeat();
        break;
      }
      case 'update':
        this.dispatchEvent(new CustomEvent('update', { detail: { entries: decodeEntries(msg.entries) } }));
        break;
      case 'ack': {
        const pending = this.#pending.get(msg.id);
        if (pending) {
          this.#pending.delete(msg.id);
          pending.resolve({
            applied: msg.applied,
            refused: msg.refused,
            errors: pending.errors,
            settled: decodeSettled(msg.settled),
          });
        }
        break;
      }
      case 'error': {
        const pending = msg.id !== undefined ? this.#pending.get(msg.id) : undefined;
        if (pending) pending.errors.push(msg);
        if (['unauthorized', 'bad_version', 'not_hello'].includes(msg.code)) {
          this.#lastCloseReason = msg.message || msg.code;
        }
        if (msg.code === 'unauthorized') this.#tokenRefused = true;
        this.dispatchEvent(new CustomEvent('servererror', { detail: msg }));
        break;
      }
      case 'pong': {
        const sentAt = this.#waiting.get(msg.id);
        if (sentAt === undefined) break;
        // Answered in order: every ping before this one was answered too.
        for (const id of this.#waiting.keys()) {
          this.#waiting.delete(id);
          if (id === msg.id) break;
        }
        this.#roundTripMs = this.#heardAt - sentAt;
        this.dispatchEvent(new CustomEvent('link', { detail: { roundTripMs: this.#roundTripMs } }));
        break;
      }
      default:
        break;
    }
  }

  // The link as this page sees it, in milliseconds: the last round trip, or
  // the wait of the oldest ping still unanswered when that is longer; null
  // before the first pong and whenever not connected.
  get roundTripMs() {
    if (this.#state !== ConnectionState.CONNECTED || this.#roundTripMs === null) return null;
    const oldest = this.#waiting.values().next();
    return oldest.done ? this.#roundTripMs : Math.max(this.#roundTripMs, this.#timers.now() - oldest.value);
  }

  // The server's limit on this socket (its console timeout, or silenceLimitMs).
  get silenceLimitMs() { return this.#limitMs || this.#silenceLimitMs; }

  #startHeartbeat() {
    this.#ping = null;
    this.#pingAt = -Infinity;
    this.#armBeat(this.#quietMs);
  }

  #armBeat(ms) {
    this.#timers.clearTimeout(this.#beatTimer);
    this.#beatDue = this.#timers.now() + ms;
    this.#beatTimer = this.#timers.setTimeout(() => this.#beat(), ms);
  }

  // One run of the heartbeat timer, whenever the browser gets round to it.
  #beat() {
    this.#beatTimer = null;
    if (!this.#ws || this.#state !== ConnectionState.CONNECTED) return;
    const now = this.#timers.now();
    const late = now - this.#beatDue > LATE_MS;
    const ping = this.#ping;
    if (ping !== null && this.#framesHeard === ping.framesHeard) {
      const overdueIn = ping.sentAt + this.#limitMs - now;
      if (overdueIn > 0) {
        this.#armBeat(overdueIn);
        return;
      }
      if (late && !ping.overdue) {
        ping.overdue = true;
        this.#armBeat(RECHECK_MS);
        return;
      }
      this.#drop(`the server was silent for ${Math.round(now - this.#heardAt)} ms`);
      return;
    }
    this.#ping = null;
    const quietFor = now - this.#heardAt;
    const probeIn = this.#probeMs === null ? Infinity : this.#pingAt + this.#probeMs - now;
    if (quietFor < this.#quietMs && probeIn > 0) {
      this.#armBeat(Math.min(this.#quietMs - quietFor, probeIn));
      return;
    }
    this.#ping = { sentAt: now, framesHeard: this.#framesHeard, overdue: false };
    this.#pingAt = now;
    const id = this.#nextPingId++;
    this.#waiting.set(id, now);
    // A server that never answers with our ids must not grow this map.
    if (this.#waiting.size > 32) this.#waiting.delete(this.#waiting.keys().next().value);
    try {
      this.#ws.send(JSON.stringify({ type: 'ping', id }));
    } catch {
      // onclose will follow.
    }
    this.#armBeat(this.#limitMs);
  }

  // Forgets the current socket at once (without waiting for its close
  // handshake) and, unless stopped, schedules the next attempt.
  #drop(reason) {
    this.#timers.clearTimeout(this.#helloTimer);
    this.#timers.clearTimeout(this.#beatTimer);
    this.#helloTimer = null;
    this.#beatTimer = null;
    this.#ping = null;
    this.#framesHeard = 0;
    this.#waiting.clear();
    this.#roundTripMs = null;
    const ws = this.#ws;
    this.#ws = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      try { ws.close(); } catch { /* already closed */ }
    }
    if (!this.#lastCloseReason) this.#lastCloseReason = reason;
    for (const { reject } of this.#pending.values()) reject(new Error('connection lost'));
    this.#pending.clear();
    if (this.#tokenRefused) {
      this.#tokenRefused = false;
      this.#running = false;
      this.#timers.clearTimeout(this.#retryTimer);
      this.#retryTimer = null;
      this.#attempt = 0;
      const refusal = this.#lastCloseReason;
      this.#lastCloseReason = '';
      this.#setState(ConnectionState.UNAUTHORIZED, { reason: refusal, hadToken: this.#token !== null });
    } else if (this.#running) {
      this.#scheduleRetry();
    } else {
      this.#setState(ConnectionState.DISCONNECTED, { reason });
    }
  }

  #scheduleRetry() {
    const base = Math.min(this.#maxDelayMs, this.#minDelayMs * 2 ** this.#attempt);
    const delay = Math.round(base * (0.8 + 0.4 * Math.random()));
    this.#attempt = Math.min(this.#attempt + 1, 16);
    this.#retryAt = this.#timers.now() + delay;
    this.#timers.clearTimeout(this.#retryTimer);
    this.#retryTimer = this.#timers.setTimeout(() => {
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

function decodeSettled(settled) {
  if (!Array.isArray(settled)) return [];
  return settled
    .filter((e) => e && typeof e.key === 'string' && typeof e.kind === 'string')
    .map((e) => ({
      key: e.key,
      kind: e.kind,
      value: decodeValue(e.kind, e.value),
      ...(typeof e.reason === 'string' && e.reason !== '' ? { reason: e.reason } : {}),
    }));
}
