// Binds the page to the table: every control shows the mirrored value and writes through the connection.
//
// Nothing here remembers what was clicked: a click only sends a write, and
// the page changes when the server's value comes back. While disconnected
// every control is disabled and no value is shown as current.

import { Connection, ConnectionState, hashWithoutToken, serverUrlFor, tokenFromHash } from './connection.js';
import { Table } from './table.js';
import { matchView, PhaseProgress } from './match.js';
import { statusView, faviconUrl } from './status.js';
import { startJoysticks } from './joysticks.js';
import {
  Keys, RobotKeys, MatchKeys, MODES, MATCH_TIME_UNIT_MS, boolean, double,
  correctionHolds, correctionMessage, correctionSlot, formatClock, formatExact, formatNumber, formatSeconds,
  robotModeLabel, stationLabel, stationOfId, yesNo,
} from './entries.js';

const $ = (id) => document.getElementById(id);

// The token lives for this tab only (sessionStorage), never in the address
// bar: a fragment that carried it is rewritten at once.
const TOKEN_STORAGE_KEY = 'drivora.token';

function storedToken() {
  try { return sessionStorage.getItem(TOKEN_STORAGE_KEY); } catch { return null; }
}

function storeToken(token) {
  try {
    if (token === null) sessionStorage.removeItem(TOKEN_STORAGE_KEY);
    else sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
  } catch {
    // Storage refused (a private window's quota): the token still works until the page is left.
  }
}

function takeToken() {
  const fromHash = tokenFromHash(window.location.hash);
  if (fromHash === null) return storedToken();
  storeToken(fromHash);
  const { pathname, search, hash } = window.location;
  history.replaceState(history.state, '', `${pathname}${search}${hashWithoutToken(hash)}`);
  return fromHash;
}

const table = new Table();
const connection = new Connection({
  url: serverUrlFor(window.location),
  token: takeToken(),
  name: 'drivora-web',
  console: true,
});
const matchProgress = new PhaseProgress();

const ui = {
  connection: $('connection'),
  connectionText: $('connection-text'),
  favicon: $('favicon'),
  banner: $('banner'),
  bannerHeadline: $('banner-headline'),
  bannerMode: $('banner-mode'),
  bannerDetail: $('banner-detail'),
  bannerClock: $('banner-clock'),
  bannerClockLabel: $('banner-clock-label'),
  bannerClockTime: $('banner-clock-time'),
  bannerClockSuffix: $('banner-clock-suffix'),
  tokenForm: $('token-form'),
  tokenMessage: $('token-message'),
  tokenInput: $('token-input'),
  stateLabels: [...document.querySelectorAll('.state-label')],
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
  allianceRobot: $('alliance-robot'),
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
  corrections: Object.fromEntries(
    ['enable', 'mode', 'alliance', 'estop', 'rate', 'match'].map((slot) => [slot, $(`${slot}-correction`)])),
  controls: [...document.querySelectorAll('[data-control]')],
};

// The rate field keeps what the person typed until it is applied or left.
let rateDirty = false;
let noticeTimer = null;
// Whether the hello the server refused carried a token: a refusal then, a first ask otherwise.
let tokenHadToken = false;

function online() {
  return connection.state === ConnectionState.CONNECTED && table.loaded;
}

// Without a connection no button claims a state: the attribute goes, and
// with it the pressed look.
function setPressed(button, pressed) {
  if (online()) button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
  else button.removeAttribute('aria-pressed');
}

// --- corrections -------------------------------------------------------------

// The explanation shown next to each control, with the values it stands on.
const corrections = new Map(); // slot -> { holds: [[key, ...values it may hold]] }

function setCorrection(slot, text, holds = []) {
  ui.corrections[slot].textContent = text;
  if (text) corrections.set(slot, { holds });
  else corrections.delete(slot);
}

// A new write of a control replaces its explanation.
function clearCorrectionsOf(entries) {
  for (const { key } of entries) {
    const slot = correctionSlot(key);
    if (slot) setCorrection(slot, '');
  }
}

// Each settled entry is explained next to its control; one no control
// writes becomes a passing notice.
function showCorrections(entries, settled) {
  const written = new Map(entries.map(({ key, value }) => [key, value]));
  const bySlot = new Map();
  const elsewhere = [];
  for (const entry of settled) {
    const full = { ...entry, written: written.get(entry.key) };
    const slot = correctionSlot(entry.key);
    if (!slot) { elsewhere.push(correctionMessage(full)); continue; }
    if (!bySlot.has(slot)) bySlot.set(slot, { texts: [], holds: [] });
    bySlot.get(slot).texts.push(correctionMessage(full));
    bySlot.get(slot).holds.push(...correctionHolds(full));
  }
  for (const [slot, { texts, holds }] of bySlot) setCorrection(slot, `${texts.join('. ')}.`, holds);
  if (elsewhere.length > 0) showNotice(`${elsewhere.join('. ')}.`, 'correction');
}

// An explanation goes once a value it stands on changes, whoever changed it.
function expireCorrections(keys) {
  const changed = ([key, ...held]) => keys.has(key) && !held.some((value) => Object.is(table.get(key), value));
  for (const [slot, { holds }] of corrections) {
    if (holds.some(changed)) setCorrection(slot, '');
  }
}

function clearAllCorrections() {
  for (const slot of [...corrections.keys()]) setCorrection(slot, '');
}

// `kind` is "correction" for a write settled on another value that no
// control explains, "error" for anything that went wrong: both are passing
// notices, never a dialog, since neither needs an answer.
function showNotice(text, kind = 'error') {
  ui.notice.textContent = text;
  ui.notice.dataset.kind = kind;
  ui.notice.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { ui.notice.hidden = true; }, 8000);
}

function send(entries) {
  clearCorrectionsOf(entries);
  return connection.set(entries).then((ack) => {
    if (ack.refused > 0) {
      const err = ack.errors[0];
      showNotice(`The server refused the change${err ? `: ${err.message || err.code}` : ''}.`);
    } else if (ack.settled.length > 0) {
      // The controls show the settled values already (or will, with the
      // next update); the explanation says why they differ from what was sent.
      showCorrections(entries, ack.settled);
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

// Enter belongs to the console keys, so the rate is applied by its button
// or by leaving the field, whichever comes first: once, since the typed
// value is no longer pending after that.
function applyRate() {
  if (!rateDirty) return;
  rateDirty = false;
  // The field is left when it is disabled on a lost connection: what was
  // typed is dropped, as any write is across a reconnection.
  if (!online()) {
    render();
    return;
  }
  const text = ui.rateInput.value.trim();
  const value = Number(text);
  if (text === '' || Number.isNaN(value)) {
    setCorrection('rate', 'Enter the tick rate as a number from 1 to 100.', [[Keys.timingHz, table.get(Keys.timingHz)]]);
    render();
    return;
  }
  send([double(Keys.timingHz, value)]).then(render, render);
}
ui.rateInput.addEventListener('input', () => { rateDirty = true; });
ui.rateInput.addEventListener('blur', applyRate);
ui.rateForm.addEventListener('submit', (event) => {
  event.preventDefault();
  applyRate();
});

ui.tokenForm.addEventListener('submit', (event) => {
  event.preventDefault();
  // The host trims its token file, so the ends of a pasted token are never part of it.
  const token = ui.tokenInput.value.trim();
  if (token === '') {
    ui.tokenMessage.textContent = 'Enter the access token to connect.';
    ui.tokenInput.focus();
    return;
  }
  storeToken(token);
  ui.tokenInput.value = '';
  connection.setToken(token);
  connection.start();
});

ui.matchStart.addEventListener('click', () => sendQuietly([boolean(MatchKeys.running, true)]));
// The host disables the robot when it cancels the match.
ui.matchCancel.addEventListener('click', () => sendQuietly([boolean(MatchKeys.running, false)]));

// The console keys: Enter disables, Space engages the emergency stop, from
// any focus, the rate field included. Two places keep their keys, and lose
// nothing by it: the token prompt shows only while there is no connection
// (so no robot to act on; a token may hold a space), and the clear dialog
// opens only while the emergency stop is engaged (so the robot is stopped
// and disabled already; its buttons need Enter and Space).
function consoleKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return null;
  if (ui.tokenForm.contains(event.target) || ui.confirmClear.open) return null;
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

function retrySeconds() {
  return Math.max(0, Math.ceil((connection.retryAt - performance.now()) / 1000));
}

function renderConnection() {
  const state = connection.state;
  ui.connection.dataset.state = state;
  document.body.classList.toggle('offline', !online());
  $('robot-stale').hidden = online() || !table.keys().length;
  for (const label of ui.stateLabels) label.textContent = online() ? 'Control table:' : 'Last known:';
  if (state === ConnectionState.CONNECTED) {
    ui.connectionText.textContent = 'Connected';
  } else if (state === ConnectionState.CONNECTING) {
    ui.connectionText.textContent = 'Connecting…';
  } else if (state === ConnectionState.UNAUTHORIZED) {
    ui.connectionText.textContent = 'Access token needed';
  } else {
    ui.connectionText.textContent = `Disconnected, retrying in ${retrySeconds()} s`;
  }
  renderTokenPrompt();
}

function renderTokenPrompt() {
  const asking = connection.state === ConnectionState.UNAUTHORIZED;
  const appearing = asking && ui.tokenForm.hidden;
  ui.tokenForm.hidden = !asking;
  if (!appearing) return;
  ui.tokenMessage.textContent = tokenHadToken
    ? 'The server refused this access token. Enter the right one to connect.'
    : 'This server needs an access token. Enter it to connect.';
  // The prompt is the only thing left to do, unless the person is elsewhere already.
  if (document.activeElement === document.body || document.activeElement === null) ui.tokenInput.focus();
}

// The banner, the tab title and the favicon: one state for all three.
function renderStatus() {
  const view = statusView({
    online: online(),
    connection: { state: connection.state, retrySeconds: retrySeconds(), hadToken: tokenHadToken },
    table,
    match: matchView(table),
    hasValues: table.keys().length > 0,
  });
  ui.banner.dataset.look = view.look;
  ui.bannerHeadline.textContent = view.headline;
  ui.bannerMode.textContent = view.mode;
  ui.bannerDetail.textContent = view.detail;
  ui.bannerClock.hidden = view.clock === null;
  ui.bannerClockLabel.textContent = view.clock?.label ?? '';
  ui.bannerClockTime.textContent = view.clock?.time ?? '';
  ui.bannerClockSuffix.textContent = view.clock?.suffix ?? '';
  if (document.title !== view.title) document.title = view.title;
  if (ui.favicon.dataset.look !== view.look || !ui.favicon.href.startsWith('data:image/svg')) {
    ui.favicon.dataset.look = view.look;
    ui.favicon.href = faviconUrl(view.look);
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
  // Offline, only the labelled "last known" lines tell what the table held.
  const stopped = on && estop === true;
  ui.enableHint.hidden = !stopped;

  setPressed(ui.estop, estop === true);
  ui.estopLabel.textContent = stopped ? 'Emergency stop engaged' : 'Emergency stop';
  ui.estopState.textContent = estop === undefined ? '—' : estop ? 'Engaged' : 'Not engaged';
  ui.estopState.dataset.value = String(estop);
  ui.estopClear.disabled = !on || estop !== true;
  document.body.classList.toggle('estopped', stopped);
  if (!stopped && ui.confirmClear.open) ui.confirmClear.close('');

  // The station pressed is the one the robot holds, as its own view says:
  // the control table may hold a value between two stations, and only the
  // plug-in knows how it takes that.
  const red = table.boolean(Keys.red);
  const station = table.double(Keys.station);
  const robotId = table.double(RobotKeys.allianceStationId);
  const robotStation = stationOfId(robotId);
  setPressed(ui.red, red === true);
  setPressed(ui.blue, red === false);
  ui.stations.forEach((button, i) => setPressed(button, (robotStation ?? station) === i + 1));
  const colour = red === undefined ? '' : red ? 'Red' : 'Blue';
  ui.allianceState.textContent = `${colour} ${formatExact(station)}`.trim();
  const differs = robotStation !== undefined && station !== undefined && robotStation !== station;
  ui.allianceRobot.hidden = !differs;
  ui.allianceRobot.textContent = differs ? `, robot uses ${stationLabel(robotId)}` : '';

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
  ui.matchCountdownLabel.textContent = online() ? view.countdownLabel : 'Last known count-down (not connected)';
  ui.matchProgress.style.width = `${100 * matchProgress.update(view)}%`;
  ui.matchStatus.textContent = view.resultText;
  ui.matchStart.disabled = !online() || !view.canStart;
  ui.matchCancel.disabled = !online() || !view.canCancel;
}

const joysticks = startJoysticks({
  table,
  online,
  send: (entries) => connection.set(entries).then((ack) => {
    if (ack.refused > 0) showNotice(`The server refused a joystick's input: ${ack.errors[0]?.message ?? ''}`);
    return ack;
  }),
  pads: $('pads'),
  robotList: $('robot-joysticks'),
  empty: $('pads-empty'),
});

function render() {
  renderConnection();
  renderControls();
  renderRobot();
  joysticks.render();
  renderMatch();
  renderStatus();
}

// --- wiring ------------------------------------------------------------------

connection.addEventListener('snapshot', (event) => table.replace(event.detail.entries));
connection.addEventListener('update', (event) => table.apply(event.detail.entries));
connection.addEventListener('servererror', (event) => {
  const err = event.detail;
  // A refused token is answered by the token prompt; errors of our own
  // writes are reported where the write was sent.
  if (err.code !== 'unauthorized' && err.id === undefined) showNotice(`Server error: ${err.message || err.code}.`);
});
connection.addEventListener('state', (event) => {
  const { state, hadToken } = event.detail;
  if (state !== ConnectionState.CONNECTED) {
    table.invalidate();
    clearAllCorrections();
  } else {
    joysticks.resend();
  }
  if (state === ConnectionState.UNAUTHORIZED) {
    tokenHadToken = hadToken;
    // A token the server refuses is no use to keep for this tab.
    if (hadToken) storeToken(null);
  }
  render();
});
table.addEventListener('change', (event) => {
  expireCorrections(event.detail.keys);
  render();
});

// The retry countdown in the indicator and the banner.
setInterval(() => {
  if (connection.state === ConnectionState.DISCONNECTED) {
    renderConnection();
    renderStatus();
  }
}, 250);

render();
connection.start();
