// The robot card: enable and disable, and what the control table holds.

import { $, setPressed } from '../dom.js';
import { Keys, controlWrite } from '../entries.js';

export function enableCard({ table, online, sendQuietly }, { disable }) {
  const enable = $('enable');
  const disableButton = $('disable');
  const state = $('enabled-state');
  const hint = $('enable-hint');

  enable.addEventListener('click', () => sendQuietly([controlWrite(Keys.enabled, true)]));
  disableButton.addEventListener('click', disable);

  return {
    render() {
      const on = online();
      const enabled = table.boolean(Keys.enabled);
      setPressed(enable, enabled === true, on);
      setPressed(disableButton, enabled === false, on);
      state.textContent = enabled === undefined ? '—' : enabled ? 'Enabled' : 'Disabled';
      state.dataset.value = String(enabled);
      // Offline, only the labelled "last known" lines tell what the table held.
      hint.hidden = !(on && table.boolean(Keys.estop) === true);
    },
  };
}
