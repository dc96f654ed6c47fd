// Practice match: autonomous, then teleoperated, then disabled, driven through the control entries.
//
// The match only writes the same entries a person would: select autonomous,
// enable; when autonomous ends select teleoperated (which disables) and enable
// again; when teleoperated ends, disable. Every step waits until the table
// shows the result before the next one, so the match follows what the robot
// really does. If the robot is disabled or stopped by anyone while a period
// runs, the match ends. A phase's clock starts when the table shows the robot
// enabled in that mode.

import { Keys, boolean } from './entries.js';

export const Phase = Object.freeze({
  IDLE: 'idle',
  STARTING: 'starting', // selecting autonomous and enabling
  AUTO: 'auto',
  SWITCHING: 'switching', // selecting teleoperated and enabling
  TELEOP: 'teleop',
  ENDING: 'ending', // disabling at the end
});

export const DEFAULT_AUTO_MS = 15_000;
export const DEFAULT_TELEOP_MS = 135_000;

class Stopped extends Error {}

export class PracticeMatch extends EventTarget {
  #table;
  #write;
  #autoMs;
  #teleopMs;
  #stepTimeoutMs;
  #now;
  #setTimer;
  #clearTimer;

  #phase = Phase.IDLE;
  #run = 0; // incremented by every start and stop; a step of an older run gives up
  #phaseEndsAt = 0;
  #timer = null;
  #result = null; // { outcome: 'completed' | 'cancelled' | 'failed', message }
  #waiters = new Set();

  constructor({
    table,
    write,
    autoMs = DEFAULT_AUTO_MS,
    teleopMs = DEFAULT_TELEOP_MS,
    stepTimeoutMs = 3000,
    now = () => performance.now(),
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (t) => clearTimeout(t),
  }) {
    super();
    this.#table = table;
    this.#write = write;
    this.#autoMs = autoMs;
    this.#teleopMs = teleopMs;
    this.#stepTimeoutMs = stepTimeoutMs;
    this.#now = now;
    this.#setTimer = setTimer;
    this.#clearTimer = clearTimer;
    table.addEventListener('change', () => this.#onTableChange());
  }

  get phase() { return this.#phase; }
  get running() { return this.#phase !== Phase.IDLE; }
  get result() { return this.#result; }
  get autoMs() { return this.#autoMs; }
  get teleopMs() { return this.#teleopMs; }

  // Time left in the current period (the whole period while it is being set up).
  remainingMs() {
    switch (this.#phase) {
      case Phase.STARTING: return this.#autoMs;
      case Phase.SWITCHING: return this.#teleopMs;
      case Phase.AUTO:
      case Phase.TELEOP: return Math.max(0, this.#phaseEndsAt - this.#now());
      default: return 0;
    }
  }

  // Time left in the whole match.
  totalRemainingMs() {
    switch (this.#phase) {
      case Phase.STARTING: return this.#autoMs + this.#teleopMs;
      case Phase.AUTO: return this.remainingMs() + this.#teleopMs;
      case Phase.SWITCHING:
      case Phase.TELEOP: return this.remainingMs();
      default: return 0;
    }
  }

  // Starts a match; does nothing while one runs. Resolves when the match ends.
  async start() {
    if (this.running) return;
    const run = ++this.#run;
    this.#result = null;
    try {
      this.#enter(Phase.STARTING);
      await this.#step(run, [boolean(Keys.auto, true)], () => this.#modeIs(Keys.auto),
        'autonomous was not selected');
      await this.#step(run, [boolean(Keys.enabled, true)], () => this.#enabledIn(Keys.auto),
        'the robot could not be enabled in autonomous');
      this.#enterTimed(Phase.AUTO, this.#autoMs);
      await this.#periodEnd(run);

      this.#enter(Phase.SWITCHING);
      await this.#step(run, [boolean(Keys.teleop, true)],
        () => this.#modeIs(Keys.teleop) && this.#table.boolean(Keys.enabled) === false,
        'teleoperated was not selected');
      await this.#step(run, [boolean(Keys.enabled, true)], () => this.#enabledIn(Keys.teleop),
        'the robot could not be enabled in teleoperated');
      this.#enterTimed(Phase.TELEOP, this.#teleopMs);
      await this.#periodEnd(run);

      this.#enter(Phase.ENDING);
      await this.#step(run, [boolean(Keys.enabled, false)], () => this.#table.boolean(Keys.enabled) === false,
        'the robot could not be disabled at the end');
      this.#finish('completed', 'Practice match complete');
    } catch (err) {
      if (err instanceof Stopped || run !== this.#run) return;
      this.#finish('failed', `Practice match stopped: ${err.message}`);
    }
  }

  // Ends a running match at once. Writes nothing: the caller disables or
  // stops the robot. Returns whether a match was running.
  cancel(message = 'Practice match cancelled') {
    if (!this.running) return false;
    this.#finish('cancelled', message);
    return true;
  }

  #modeIs(key) {
    const t = this.#table;
    return [Keys.teleop, Keys.auto, Keys.test].every((k) => t.boolean(k) === (k === key));
  }

  #enabledIn(key) {
    return this.#modeIs(key) && this.#table.boolean(Keys.enabled) === true && this.#table.boolean(Keys.estop) !== true;
  }

  #enter(phase) {
    this.#phase = phase;
    this.#phaseEndsAt = 0;
    this.dispatchEvent(new CustomEvent('change'));
  }

  #enterTimed(phase, ms) {
    this.#phase = phase;
    this.#phaseEndsAt = this.#now() + ms;
    this.dispatchEvent(new CustomEvent('change'));
  }

  #finish(outcome, message) {
    this.#run++;
    this.#clearTimer(this.#timer);
    this.#timer = null;
    for (const w of this.#waiters) w.stop();
    this.#waiters.clear();
    this.#phase = Phase.IDLE;
    this.#phaseEndsAt = 0;
    this.#result = { outcome, message };
    this.dispatchEvent(new CustomEvent('change'));
  }

  #check(run) {
    if (run !== this.#run) throw new Stopped();
  }

  async #step(run, entries, done, failure) {
    this.#check(run);
    const ack = await this.#write(entries);
    this.#check(run);
    if (ack && ack.refused > 0) {
      const why = ack.errors && ack.errors[0] ? ack.errors[0].message || ack.errors[0].code : 'refused';
      throw new Error(`the server refused a write (${why})`);
    }
    await this.#waitFor(run, done, failure);
  }

  // Resolves once done() holds, checked now and on every table change.
  #waitFor(run, done, failure) {
    if (done()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          if (run !== this.#run) waiter.stop();
          else if (done()) { waiter.clear(); resolve(); }
        },
        clear: () => {
          this.#clearTimer(waiter.timer);
          this.#waiters.delete(waiter);
        },
        stop: () => { waiter.clear(); reject(new Stopped()); },
        timer: this.#setTimer(() => { waiter.clear(); reject(new Error(failure)); }, this.#stepTimeoutMs),
      };
      this.#waiters.add(waiter);
    });
  }

  #periodEnd(run) {
    this.#check(run);
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {},
        clear: () => this.#waiters.delete(waiter),
        stop: () => { waiter.clear(); reject(new Stopped()); },
      };
      this.#waiters.add(waiter);
      this.#timer = this.#setTimer(() => {
        this.#timer = null;
        waiter.clear();
        if (run === this.#run) resolve(); else reject(new Stopped());
      }, Math.max(0, this.#phaseEndsAt - this.#now()));
    });
  }

  #onTableChange() {
    for (const w of [...this.#waiters]) w.check();
    if (this.#phase !== Phase.AUTO && this.#phase !== Phase.TELEOP) return;
    const mode = this.#phase === Phase.AUTO ? Keys.auto : Keys.teleop;
    if (this.#table.boolean(Keys.estop) === true) {
      this.#finish('cancelled', 'Practice match ended: emergency stop');
    } else if (!this.#enabledIn(mode)) {
      this.#finish('cancelled', 'Practice match ended: the robot was disabled');
    }
  }
}
