// The one state that matters, for the banner, the tab title and the favicon.
//
// The robot's own view (published by the host) decides, since that is what
// the robot acts on; the control table stands in only for a host that
// publishes no view. Without a connection nothing is shown as current, so
// the state is "no connection" whatever the last values were.

import { Keys, RobotKeys } from './entries.js';
import { formatSeconds, robotModeLabel } from './format.js';
import { MatchState } from './match.js';

export const Look = Object.freeze({
  OFFLINE: 'offline',
  ESTOP: 'estop',
  DISABLED: 'disabled',
  ENABLED: 'enabled',
});

// The banner's colours (style.css uses the same ones) and the favicon's.
export const LOOK_COLOURS = Object.freeze({
  [Look.OFFLINE]: '#f0b429',
  [Look.ESTOP]: '#b91c1c',
  [Look.DISABLED]: '#3b4552',
  [Look.ENABLED]: '#15803d',
});

const HEADLINES = {
  [Look.OFFLINE]: 'NO CONNECTION',
  [Look.ESTOP]: 'EMERGENCY STOPPED',
  [Look.DISABLED]: 'DISABLED',
  [Look.ENABLED]: 'ENABLED',
};

const PAGE_NAME = 'Drivora driver station';

function robotFlag(table, viewKey, controlKey) {
  const seen = table.boolean(viewKey);
  return seen !== undefined ? seen : table.boolean(controlKey);
}

function robotMode(table) {
  const autonomous = table.boolean(RobotKeys.autonomous);
  const test = table.boolean(RobotKeys.test);
  if (autonomous !== undefined || test !== undefined) return robotModeLabel(autonomous, test);
  if (table.boolean(Keys.auto) === true) return 'Autonomous';
  if (table.boolean(Keys.test) === true) return 'Test';
  return table.boolean(Keys.teleop) === true ? 'Teleoperated' : '';
}

// What the connection line of the banner says while there is no connection.
function offlineDetail(connection) {
  switch (connection.state) {
    case 'unauthorized': return connection.hadToken ? 'The server refused the access token' : 'The server needs an access token';
    case 'disconnected': return `Retrying in ${connection.retrySeconds} s`;
    default: return 'Connecting…';
  }
}

// The practice match's clock for the banner: its phase and the time left,
// never the robot's own match time (which counts up).
function practiceClock(match) {
  switch (match.state) {
    case MatchState.AUTONOMOUS:
    case MatchState.TELEOPERATED:
      return { label: `Practice match, ${match.phase}`, time: formatSeconds(match.timeLeft), suffix: 'left' };
    case MatchState.STARTING: return { label: 'Practice match starting…', time: '', suffix: '' };
    case MatchState.ENDING: return { label: 'Practice match ending…', time: '', suffix: '' };
    default: return null;
  }
}

// Everything the banner, title and favicon show. `connection` is
// { state, retrySeconds, hadToken }; `match` is matchView() of the table.
export function statusView({ online, connection, table, match, hasValues }) {
  let look;
  let mode = '';
  let detail = '';
  let clock = null;
  if (!online) {
    look = Look.OFFLINE;
    detail = offlineDetail(connection);
    if (hasValues) detail += '. The values below are the last received, not current';
  } else {
    mode = robotMode(table);
    if (robotFlag(table, RobotKeys.estop, Keys.estop) === true) {
      look = Look.ESTOP;
      mode = '';
      detail = 'The robot stays disabled until the stop is cleared and someone enables it';
    } else {
      look = robotFlag(table, RobotKeys.enabled, Keys.enabled) === true ? Look.ENABLED : Look.DISABLED;
    }
    clock = practiceClock(match);
  }
  const headline = HEADLINES[look];
  const parts = [headline];
  if (look === Look.ENABLED && mode) parts.push(mode);
  if (clock) parts.push(clock.time ? `practice ${clock.time} left` : clock.label);
  return { look, headline, mode, detail, clock, title: `${parts.join(' · ')} — ${PAGE_NAME}` };
}

// The favicon for a look: its colour and a shape that tells it apart
// without the colour (play, pause, stop sign, cross).
const GLYPHS = {
  [Look.ENABLED]: '<rect x="2" y="2" width="60" height="60" rx="14" fill="C"/><path d="M24 16 50 32 24 48z" fill="#fff"/>',
  [Look.DISABLED]: '<rect x="2" y="2" width="60" height="60" rx="14" fill="C"/><path d="M20 17h9v30h-9zM35 17h9v30h-9z" fill="#fff"/>',
  [Look.ESTOP]: '<path d="M20 2h24l18 18v24L44 62H20L2 44V20z" fill="C"/><path d="M14 27h36v10H14z" fill="#fff"/>',
  [Look.OFFLINE]: '<rect x="2" y="2" width="60" height="60" rx="14" fill="C"/><path d="M19 19l26 26M45 19 19 45" stroke="#1a1300" stroke-width="8" stroke-linecap="round"/>',
};

export function faviconUrl(look) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">${GLYPHS[look].replace('fill="C"', `fill="${LOOK_COLOURS[look]}"`)}</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}
