// Binds the page to the table: every control shows the mirrored value and writes through the connection.
//
// Nothing here remembers what was clicked: a click only sends a write, and
// the page changes when the server's value comes back. While disconnected
// every control is disabled.

import { Connection, ConnectionState, serverUrlFor, tokenFromHash } from './connection.js';
import { Table } from './table.js';
import { matchView, PhaseProgress } from './match.js';
import {
  Keys, RobotKeys, MatchKeys, MODES, MATCH_TIME_UNIT_MS, boolean, double,
  formatClock, formatNumber, formatSeconds, robotModeLabel, settledMessage, stationLabel, yesNo,
} from './entries.js';

const $ = (id) => document.getElementById(id);

const table = new Table();
const connection = new Connection({
  url: serverUrlFor(window.location),
  token: tokenFromHash(window.location.hash),
  name: 'drivora-web',
  console: true,
});
const matchProgress = new PhaseProgress();

const ui = {
  connection: $('connection'),
  connectionText: $('connection-text'),
  modes: MODES.map((m) => ({ ...m, button: $(`mode-${m.id}`) })),
  enable: $('enable'),
  disable: $('disable'),
  enabledState: $('enabled-state'),
  enableHint: $('enable-hint'),
  estop: $('estop'),
  estopLabel: document.querySelector('#estop .estop-label'),
  estopState: $('estop-state'),
  estopClear: $('estop-clear'),
  confirmClear: $('confirm-clear'),
  red: $('alliance-red'),
  blue: $('alliance-blue'),
  stations: [1, 2, 3].map((n) => $(`station-${n}`)),
  allianceState: $('alliance-state'),
  rateForm: $('rate-form'),
  rateInput: $('rate-input'),
  rateState: $('rate-state'),
  match: $('match'),
  matchPhase: $('match-phase'),
  matchCountdown: $('match-countdown'),
  matchCountdownLabel: $('match-countdown-label'),
  matchProgress: $('match-progress'),
  matchStatus: $('match-status'),
  matchStart: $('match-start'),
  matchCancel: $('match-cancel'),
  robot: {
    mode: $('robot-mode'),
    enabled: $('robot-enabled'),
    estop: $('robot-estop'),
    station: $('robot-station'),
    matchTime: $('robot-match-time'),
    fms: $('robot-fms'),
    ds: $('robot-ds'),
  },
  notice: $('notice'),
  controls: [...document.querySelectorAll('[data-control]')],
};

// The rate field keeps what the person typed until it is applied or left.
let rateDirty = false;
let noticeTimer = null;

function online() {
  return connection.state === ConnectionState.CONNECTED && table.loaded;
}

function setPressed(button, pressed) {
  button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
}

// `kind` is "correction" for a write the plug-in settled on another value,
// "error" for anything that went wrong: both are passing notices, never a
// dialog, since neither needs an answer.
function showNotice(text, kind = 'error') {
  ui.notice.textContent = text;
  ui.notice.dataset.kind = kind;
  ui.notice.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { ui.notice.hidden = true; }, 8000);
}

function send(entries) {
  return connection.set(entries).then((ack) => {
    if (ack.refused > 0) {
      const err = ack.errors[0];
      showNotice(`The server refused the change${err ? `: ${err.message || err.code}` : ''}.`);
    } else if (ack.settled.length > 0) {
      // The controls show the settled values already (or will, with the
      // next update); the notice says why they differ from what was sent.
      showNotice(`${ack.settled.map(settledMessage).join('. ')}.`, 'correction');
    }
    return ack;
  }, (err) => {
    showNotice(`Not sent: ${err.message}.`);
    throw err;
  });
}

function sendQuietly(entries) {
  send(entries).catch(() => {});
}

// --- actions ---------------------------------------------------------------

// Neither touches a running practice match: the host ends it as soon as it
// sees the robot disabled or stopped, and says why in its result.
function disableRobot() {
  sendQuietly([boolean(Keys.enabled, false)]);
}

function emergencyStop() {
  sendQuietly([boolean(Keys.estop, true)]);
}

for (const mode of ui.modes) {
  mode.button.addEventListener('click', () => sendQuietly([boolean(mode.key, true)]));
}
ui.enable.addEventListener('click', () => sendQuietly([boolean(Keys.enabled, true)]));
ui.disable.addEventListener('click', disableRobot);
ui.estop.addEventListener('click', emergencyStop);

ui.estopClear.addEventListener('click', () => {
  ui.confirmClear.returnValue = '';
  ui.confirmClear.showModal();
});
ui.confirmClear.addEventListener('close', () => {
  if (ui.confirmClear.returnValue === 'clear' && online()) sendQuietly([boolean(Keys.estop, false)]);
});

ui.red.addEventListener('click', () => sendQuietly([boolean(Keys.red, true)]));
ui.blue.addEventListener('click', () => sendQuietly([boolean(Keys.red, false)]));
ui.stations.forEach((button, i) => {
  button.addEventListener('click', () => sendQuietly([double(Keys.station, i + 1)]));
});

ui.rateInput.addEventListener('input', () => { rateDirty = true; });
ui.rateInput.addEventListener('blur', () => {
  // A value left unapplied goes back to the table's.
  setTimeout(() => {
    if (document.activeElement !== ui.rateInput && document.activeElement !== $('rate-apply')) {
      rateDirty = false;
      render();
    }
  }, 0);
});
ui.rateForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const text = ui.rateInput.value.trim();
  const value = Number(text);
  if (text === '' || Number.isNaN(value)) {
    showNotice('Enter the tick rate as a number from 1 to 100.');
    return;
  }
  send([double(Keys.timingHz, value)]).then(() => {
    rateDirty = false;
    render();
  }, () => {});
});

ui.matchStart.addEventListener('click', () => sendQuietly([boolean(MatchKeys.running, true)]));
// The host disables the robot when it cancels the match.
ui.matchCancel.addEventListener('click', () => sendQuietly([boolean(MatchKeys.running, false)]));

// The console keys: Enter disables, Space engages the emergency stop.
function isTyping(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['button', 'submit', 'reset', 'checkbox', 'radio', 'range', 'color', 'file', 'image'].includes(target.type);
  }
  return false;
}

function consoleKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return null;
  if (isTyping(event.target) || ui.confirmClear.open) return null;
  if (event.key === 'Enter') return 'disable';
  if (event.key === ' ' || event.code === 'Space') return 'estop';
  return null;
}

document.addEventListener('keydown', (event) => {
  const action = consoleKey(event);
  if (!action) return;
  // The key never reaches a focused button: Space on "Enable" must not enable.
  event.preventDefault();
  event.stopPropagation();
  if (event.repeat) return;
  if (action === 'disable') disableRobot();
  else emergencyStop();
}, true);
document.addEventListener('keyup', (event) => {
  if (consoleKey(event)) { event.preventDefault(); event.stopPropagation(); }
}, true);

// --- rendering ---------------------------------------------------------------

function renderConnection() {
  const state = connection.state;
  ui.connection.dataset.state = state;
  document.body.classList.toggle('offline', !online());
  $('robot-stale').hidden = online() || !table.keys().length;
  if (state === ConnectionState.CONNECTED) {
    ui.connectionText.textContent = 'Connected';
  } else if (state === ConnectionState.CONNECTING) {
    ui.connectionText.textContent = 'Connecting…';
  } else {
    const seconds = Math.max(0, Math.ceil((connection.retryAt - performance.now()) / 1000));
    ui.connectionText.textContent = `Disconnected, retrying in ${seconds} s`;
  }
}

function renderControls() {
  const on = online();
  for (const control of ui.controls) control.disabled = !on;

  for (const mode of ui.modes) setPressed(mode.button, table.boolean(mode.key) === true);

  const enabled = table.boolean(Keys.enabled);
  const estop = table.boolean(Keys.estop);
  setPressed(ui.enable, enabled === true);
  setPressed(ui.disable, enabled === false);
  ui.enabledState.textContent = enabled === undefined ? '—' : enabled ? 'Enabled' : 'Disabled';
  ui.enabledState.dataset.value = String(enabled);
  ui.enableHint.hidden = estop !== true;

  setPressed(ui.estop, estop === true);
  ui.estopLabel.textContent = estop === true ? 'Emergency stop engaged' : 'Emergency stop';
  ui.estopState.textContent = estop === undefined ? '—' : estop ? 'Engaged' : 'Not engaged';
  ui.estopState.dataset.value = String(estop);
  ui.estopClear.disabled = !on || estop !== true;
  document.body.classList.toggle('estopped', estop === true);
  if (estop !== true && ui.confirmClear.open) ui.confirmClear.close('');

  const red = table.boolean(Keys.red);
  const station = table.double(Keys.station);
  setPressed(ui.red, red === true);
  setPressed(ui.blue, red === false);
  ui.stations.forEach((button, i) => setPressed(button, station === i + 1));
  const colour = red === undefined ? '' : red ? 'Red' : 'Blue';
  ui.allianceState.textContent = `${colour} ${formatNumber(station)}`.trim();

  const rate = table.double(Keys.timingHz);
  ui.rateState.textContent = rate === undefined ? '—' : `${formatNumber(rate)} Hz`;
  if (!rateDirty) ui.rateInput.value = typeof rate === 'number' && Number.isFinite(rate) ? String(rate) : '';
}

function renderRobot() {
  const r = ui.robot;
  const autonomous = table.boolean(RobotKeys.autonomous);
  const test = table.boolean(RobotKeys.test);
  r.mode.textContent = robotModeLabel(autonomous, test);
  setFlag(r.enabled, table.boolean(RobotKeys.enabled), 'Enabled', 'Disabled');
  setFlag(r.estop, table.boolean(RobotKeys.estop), 'Engaged', 'Not engaged');
  const id = table.double(RobotKeys.allianceStationId);
  r.station.textContent = stationLabel(id);
  r.station.dataset.value = String(id);
  const time = table.double(RobotKeys.matchTime);
  r.matchTime.textContent = formatClock(typeof time === 'number' ? time * MATCH_TIME_UNIT_MS : time);
  setFlag(r.fms, table.boolean(RobotKeys.fmsAttached), 'Yes', 'No');
  setFlag(r.ds, table.boolean(RobotKeys.dsAttached), 'Yes', 'No');
}

function setFlag(element, value, yes, no) {
  element.textContent = value === undefined ? yesNo(value) : value ? yes : no;
  element.dataset.value = String(value);
}

function renderMatch() {
  const view = matchView(table);
  ui.match.dataset.phase = view.state;
  ui.match.dataset.result = view.result;
  ui.matchPhase.textContent = view.phaseLabel;
  ui.matchCountdown.textContent = formatSeconds(view.timeLeft);
  ui.matchCountdownLabel.textContent = view.countdownLabel;
  ui.matchProgress.style.width = `${100 * matchProgress.update(view)}%`;
  ui.matchStatus.textContent = view.resultText;
  ui.matchStart.disabled = !online() || !view.canStart;
  ui.matchCancel.disabled = !online() || !view.canCancel;
}

function render() {
  renderConnection();
  renderControls();
  renderRobot();
  renderMatch();
}

// --- wiring ------------------------------------------------------------------

connection.addEventListener('snapshot', (event) => table.replace(event.detail.entries));
connection.addEventListener('update', (event) => table.apply(event.detail.entries));
connection.addEventListener('servererror', (event) => {
  const err = event.detail;
  if (err.code === 'unauthorized') showNotice('The server refused the access token.');
  else if (err.id === undefined) showNotice(`Server error: ${err.message || err.code}.`);
  // Errors of our own writes are reported where the write was sent.
});
connection.addEventListener('state', (event) => {
  if (event.detail.state !== ConnectionState.CONNECTED) table.invalidate();
  render();
});
table.addEventListener('change', render);

// The retry countdown in the indicator.
setInterval(() => {
  if (connection.state === ConnectionState.DISCONNECTED) renderConnection();
}, 250);

render();
connection.start();
