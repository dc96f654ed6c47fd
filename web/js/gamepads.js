// The browser's gamepads as the robot's joysticks: what a pad reads, which
// joystick slot it feeds, and when its changes are written.
//
// Pure functions and a small class with an injected clock, so node can test
// them without a browser.

// The HAL's limits of a joystick, as the page holds them;
// tests/web/table_check.mjs holds them against the HAL's own.
export const JOYSTICK_LIMITS = Object.freeze({ count: 6, maxAxes: 12, maxButtons: 32, maxPovs: 12 });
export const { count: JOYSTICK_COUNT, maxAxes: MAX_AXES, maxButtons: MAX_BUTTONS, maxPovs: MAX_POVS } = JOYSTICK_LIMITS;
// At most 100 writes a second per pad.
export const MIN_WRITE_INTERVAL_MS = 10;

const JOYSTICK = '/sim/joystick';
const ROBOT_JOYSTICK = '/ostrel/joystick';

const partKeys = (table, slot) => Object.fromEntries(
  ['axes', 'buttons', 'povs', 'name'].map((part) => [part, `${table}/${slot}/${part}`]));

// What a console writes of each joystick.
export const joystickKeys = (slot) => partKeys(JOYSTICK, slot);
// What the robot holds of each joystick, published read-only by the host.
export const robotJoystickKeys = (slot) => partKeys(ROBOT_JOYSTICK, slot);

// The hat of a pad in the standard mapping, from its d-pad buttons 12 to 15
// (up, down, left, right): an angle clockwise from up in steps of 45 degrees,
// or -1 when none or two opposite ones are pressed.
export function dpadAngle(up, down, left, right) {
  const y = (up ? 1 : 0) - (down ? 1 : 0);
  const x = (right ? 1 : 0) - (left ? 1 : 0);
  if (x === 0 && y === 0) return -1;
  const degrees = Math.round((Math.atan2(x, y) * 180) / Math.PI);
  return (degrees + 360) % 360;
}

function pressed(button) {
  if (button === null || button === undefined) return false;
  return typeof button === 'object' ? Boolean(button.pressed) : button > 0.5;
}

// A pad's axes, buttons and hats as the joystick entries hold them. Axes are
// rounded to 1/1000 (no pad is finer, and the noise of a resting stick then
// writes nothing); a pad in the standard mapping gets one hat, from its
// d-pad; other pads have no hats the browser can tell.
export function readPad(pad) {
  const axes = Array.from(pad.axes ?? []).slice(0, MAX_AXES).map((a) => {
    const v = Number(a);
    return Number.isFinite(v) ? Math.max(-1, Math.min(1, Math.round(v * 1000) / 1000)) + 0 : 0;
  });
  const all = Array.from(pad.buttons ?? []);
  const buttons = all.slice(0, MAX_BUTTONS).map(pressed);
  const povs = pad.mapping === 'standard' && all.length >= 16
    ? [dpadAngle(pressed(all[12]), pressed(all[13]), pressed(all[14]), pressed(all[15]))]
    : [];
  return { axes, buttons, povs };
}

const sameArray = (a, b) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

// The entries of `now` that differ from `sent` (everything when sent is null).
export function changedEntries(slot, sent, now) {
  const keys = joystickKeys(slot);
  const out = [];
  if (!sent || !sameArray(sent.axes, now.axes)) out.push({ key: keys.axes, kind: 'double[]', value: now.axes });
  if (!sent || !sameArray(sent.buttons, now.buttons)) {
    out.push({ key: keys.buttons, kind: 'boolean[]', value: now.buttons });
  }
  if (!sent || !sameArray(sent.povs, now.povs)) out.push({ key: keys.povs, kind: 'double[]', value: now.povs });
  return out;
}

// The entries of a slot nothing feeds: no axes, buttons, hats or name.
export function releasedEntries(slot) {
  const keys = joystickKeys(slot);
  return [
    { key: keys.axes, kind: 'double[]', value: [] },
    { key: keys.buttons, kind: 'boolean[]', value: [] },
    { key: keys.povs, kind: 'double[]', value: [] },
    { key: keys.name, kind: 'string', value: '' },
  ];
}

// Decides, for one pad, when its changes go out: at once when the last write
// was at least MIN_WRITE_INTERVAL_MS ago, else at the end of that interval
// with the latest reading. Only changes are written; the last reading of a
// burst is never lost.
export class PadFeed {
  #now;
  #sent = null;      // the reading last written
  #lastWriteAt = -Infinity;

  constructor({ now = () => performance.now() } = {}) {
    this.#now = now;
  }

  // Forgets what was written: the next reading goes out whole (a new slot,
  // a new connection, or the table's entries changed by someone else).
  reset() { this.#sent = null; }

  // The entries to write now for `reading`, or [] (nothing changed, or too
  // soon: call again later; `dueIn()` says when).
  poll(slot, reading) {
    const entries = changedEntries(slot, this.#sent, reading);
    if (entries.length === 0) return [];
    if (this.#now() - this.#lastWriteAt < MIN_WRITE_INTERVAL_MS) return [];
    this.#sent = reading;
    this.#lastWriteAt = this.#now();
    return entries;
  }
}

// Slot choices, kept for the tab. A pad is known by its id and index, so two
// pads of one model keep apart; a pad with no stored choice takes the lowest
// free slot.
export class SlotChoices {
  #storage;
  #key;

  constructor(storage, key = 'drivora.joysticks') {
    this.#storage = storage;
    this.#key = key;
  }

  static padKey(pad) { return `${pad.id}#${pad.index}`; }

  #load() {
    try {
      const v = JSON.parse(this.#storage.getItem(this.#key) ?? '{}');
      return v && typeof v === 'object' ? v : {};
    } catch {
      return {};
    }
  }

  // pad key -> slot (0 to 5) or null (feeds nothing).
  get(padKey) {
    const v = this.#load()[padKey];
    return Number.isInteger(v) && v >= 0 && v < JOYSTICK_COUNT ? v : v === null ? null : undefined;
  }

  // Gives a pad a slot (or null); a pad that held that slot before gives it up.
  set(padKey, slot) {
    const all = this.#load();
    if (slot !== null) for (const [k, v] of Object.entries(all)) if (v === slot && k !== padKey) all[k] = null;
    all[padKey] = slot;
    try {
      this.#storage.setItem(this.#key, JSON.stringify(all));
    } catch {
      // Storage full or refused: the choice holds until the page reloads.
    }
  }

  // Slots for the connected pads (keys in order): stored choices first, then
  // the lowest free slot for each pad without one (stored from then on).
  assign(padKeys) {
    const slots = new Map();
    const taken = new Set();
    for (const k of padKeys) {
      const s = this.get(k);
      if (s !== undefined) {
        slots.set(k, s);
        if (s !== null) taken.add(s);
      }
    }
    for (const k of padKeys) {
      if (slots.has(k)) continue;
      let free = 0;
      while (free < JOYSTICK_COUNT && taken.has(free)) free++;
      const s = free < JOYSTICK_COUNT ? free : null;
      if (s !== null) taken.add(s);
      this.set(k, s);
      slots.set(k, s);
    }
    return slots;
  }
}
