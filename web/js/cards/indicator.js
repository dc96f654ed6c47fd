// The connection indicator in the top bar, with the link's round trip, and
// the page's look while it is offline: every control disabled, every state
// line labelled "last known".

import { ConnectionState } from '../connection.js';
import { $ } from '../dom.js';

// Whole seconds until the next attempt to connect.
export function retrySeconds(connection) {
  return Math.max(0, Math.ceil((connection.retryAt - performance.now()) / 1000));
}

// A round trip above this shows amber.
export const SLOW_LINK_MS = 100;

// "· 3 ms", or "" before the first figure and whenever not connected.
export function linkText(roundTripMs) {
  if (roundTripMs === null) return '';
  return `· ${roundTripMs < 1 ? '<1' : Math.round(roundTripMs)} ms`;
}

const TEXTS = {
  [ConnectionState.CONNECTED]: 'Connected',
  [ConnectionState.CONNECTING]: 'Connecting…',
  [ConnectionState.UNAUTHORIZED]: 'Access token needed',
};

export function indicatorCard({ connection, online }) {
  const indicator = $('connection');
  const text = $('connection-text');
  const link = $('connection-link');

  // Apart from render(): it runs between pongs, and must not re-enable the
  // controls that the cards after this one disabled.
  function renderLink() {
    const ms = connection.roundTripMs;
    link.textContent = linkText(ms);
    indicator.dataset.link = ms === null ? '' : ms > SLOW_LINK_MS ? 'slow' : 'ok';
  }
  const stateLabels = [...document.querySelectorAll('.state-label')];
  const controls = [...document.querySelectorAll('[data-control]')];

  return {
    render() {
      const on = online();
      indicator.dataset.state = connection.state;
      document.body.classList.toggle('offline', !on);
      for (const label of stateLabels) label.textContent = on ? 'Control table:' : 'Last known:';
      // The cards rendered after this one narrow it (a button that does
      // nothing in this state).
      for (const control of controls) control.disabled = !on;
      text.textContent = TEXTS[connection.state] ?? `Disconnected, retrying in ${retrySeconds(connection)} s`;
      renderLink();
    },
    renderLink,
  };
}
