// The joysticks card: the connected gamepads with their live axes, buttons
// and hats, the slot each one feeds, and what the robot holds of each
// joystick. Feeds every assigned pad's changes into its slot's entries.
import {
  JOYSTICK_COUNT, PadFeed, SlotChoices, readPad, releasedEntries, robotJoystickKeys, joystickKeys,
} from './gamepads.js';

const POLL_MS = 5;
const RENDER_MS = 50;

const formatAxis = (v) => (v >= 0 ? ' ' : '') + v.toFixed(2);
const hatText = (povs) => (povs.length === 0 ? '—' : povs.map((p) => (p < 0 ? 'none' : `${p}°`)).join(' '));
const buttonsText = (buttons) => {
  const down = buttons.flatMap((b, i) => (b ? [String(i)] : []));
  return down.length === 0 ? 'none pressed' : down.join(' ');
};

function el(tag, props = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'testid') e.dataset.testid = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// `online()` says whether writes can go out; `send(entries)` writes them and
// returns the ack's promise.
export function startJoysticks({ table, online, send, pads: padList, robotList, empty }) {
  const choices = new SlotChoices(window.sessionStorage);
  const feeds = new Map(); // pad key -> { feed, slot, row }
  let lastRender = 0;

  const readGamepads = () => {
    try {
      return Array.from(navigator.getGamepads ? navigator.getGamepads() : []).filter((p) => p && p.connected !== false);
    } catch {
      return [];
    }
  };

  function release(slot) {
    if (slot !== null && online()) send(releasedEntries(slot)).catch(() => {});
  }

  function makeRow(pad, key) {
    const select = el('select', { testid: `pad-${pad.index}-slot`, 'aria-label': `Joystick slot of ${pad.id}` });
    select.append(el('option', { value: '', text: 'Not used' }));
    for (let s = 0; s < JOYSTICK_COUNT; s++) select.append(el('option', { value: String(s), text: `Joystick ${s}` }));
    select.addEventListener('change', () => {
      const slot = select.value === '' ? null : Number(select.value);
      choices.set(key, slot);
      tick(true);
    });
    const row = el('li', { testid: `pad-${pad.index}`, class: 'pad' }, [
      el('div', { class: 'pad-head' }, [el('span', { class: 'pad-name', text: pad.id, testid: `pad-${pad.index}-name` }),
        select]),
      el('dl', { class: 'pad-values' }, [
        el('div', {}, [el('dt', { text: 'Axes' }), el('dd', { class: 'mono', testid: `pad-${pad.index}-axes` })]),
        el('div', {}, [el('dt', { text: 'Buttons' }), el('dd', { class: 'mono', testid: `pad-${pad.index}-buttons` })]),
        el('div', {}, [el('dt', { text: 'Hat' }), el('dd', { class: 'mono', testid: `pad-${pad.index}-hat` })]),
      ]),
    ]);
    padList.append(row);
    return { row, select, axes: row.querySelector('[data-testid$="-axes"]'),
      buttons: row.querySelector('[data-testid$="-buttons"]'), hat: row.querySelector('[data-testid$="-hat"]') };
  }

  function renderPad(view, reading, slot) {
    view.select.value = slot === null ? '' : String(slot);
    view.axes.textContent = reading.axes.length === 0 ? '—' : reading.axes.map(formatAxis).join(' ');
    view.buttons.textContent = buttonsText(reading.buttons);
    view.hat.textContent = hatText(reading.povs);
  }

  function renderRobot() {
    robotList.replaceChildren();
    for (let s = 0; s < JOYSTICK_COUNT; s++) {
      const k = robotJoystickKeys(s);
      const axes = table.typed(k.axes, 'double[]') ?? [];
      const buttons = table.typed(k.buttons, 'boolean[]') ?? [];
      const povs = table.typed(k.povs, 'double[]') ?? [];
      const name = table.typed(k.name, 'string') ?? '';
      if (axes.length === 0 && buttons.length === 0 && povs.length === 0 && name === '') continue;
      robotList.append(el('li', { testid: `robot-joystick-${s}`, class: 'mono' }, [
        el('strong', { text: `${s}${name ? ` ${name}` : ''}: ` }),
        `axes ${axes.length ? axes.map(formatAxis).join(' ') : '—'}; buttons ${buttonsText(buttons)}; hat ${hatText(povs)}`,
      ]));
    }
  }

  let timer = null;
  function tick(forceRender = false) {
    clearTimeout(timer);
    timer = null;
    const pads = readGamepads();
    const present = new Set(pads.map(SlotChoices.padKey));
    // Pads that went: their slots feed nothing any more.
    for (const [key, f] of feeds) {
      if (present.has(key)) continue;
      release(f.slot);
      f.view.row.remove();
      feeds.delete(key);
    }
    const slots = choices.assign(pads.map(SlotChoices.padKey));
    const now = performance.now();
    const render = forceRender || now - lastRender >= RENDER_MS;
    for (const pad of pads) {
      const key = SlotChoices.padKey(pad);
      let f = feeds.get(key);
      if (!f) {
        f = { feed: new PadFeed(), slot: null, view: makeRow(pad, key), named: false };
        feeds.set(key, f);
      }
      const slot = slots.get(key) ?? null;
      if (slot !== f.slot) {
        release(f.slot);
        f.slot = slot;
        f.feed.reset();
        f.named = false;
      }
      const reading = readPad(pad);
      if (slot !== null && online()) {
        const entries = f.feed.poll(slot, reading);
        if (!f.named) {
          entries.push({ key: joystickKeys(slot).name, kind: 'string', value: pad.id });
          f.named = true;
        }
        if (entries.length > 0) send(entries).catch(() => {});
      }
      if (render) renderPad(f.view, reading, slot);
    }
    if (render) {
      lastRender = now;
      empty.hidden = pads.length > 0;
    }
    // Read often enough that a change waits no longer than the write limit
    // asks; with no pad, look for one now and then (connecting one also
    // fires gamepadconnected, once a button is pressed).
    timer = setTimeout(tick, pads.length > 0 ? POLL_MS : 250);
  }

  window.addEventListener('gamepadconnected', () => tick(true));
  window.addEventListener('gamepaddisconnected', () => tick(true));
  // Best effort: a page that is closed leaves its slots empty. (If it goes
  // without saying so, the host disables the robot when this page held
  // control, and every joystick reads neutral.)
  window.addEventListener('pagehide', () => {
    for (const f of feeds.values()) release(f.slot);
  });

  tick(true);
  return {
    // A new connection: every pad's reading goes out whole again.
    resend() {
      for (const f of feeds.values()) {
        f.feed.reset();
        f.named = false;
      }
    },
    render: renderRobot,
  };
}
