// The connection indicator in the top bar, and the page's look while it is
// offline: every control disabled, every state line labelled "last known".

import { ConnectionState } from '../connection.js';
import { $ } from '../dom.js';

// Whole seconds until the next attempt to connect.
export function retrySeconds(connection) {
  return Math.max(0, Math.ceil((connection.retryAt - performance.now()) / 1000));
}

const TEXTS = {
  [ConnectionState.CONNECTED]: 'Connected',
  [ConnectionState.CONNECTING]: 'Connecting…',
  [ConnectionState.UNAUTHORIZED]: 'Access token needed',
};

export function indicatorCard({ connection, online }) {
  const indicator = $('connection');
  const text = $('connection-text');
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
    },
  };
}
