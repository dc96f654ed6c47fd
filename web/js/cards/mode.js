// The mode card: one button per mode, pressed for the one the table holds.

import { $, setPressed } from '../dom.js';
import { MODES, controlWrite } from '../entries.js';

export function modeCard({ table, online, sendQuietly }) {
  const modes = MODES.map((m) => ({ ...m, button: $(`mode-${m.id}`) }));
  for (const mode of modes) {
    mode.button.addEventListener('click', () => sendQuietly([controlWrite(mode.key, true)]));
  }

  return {
    render() {
      const on = online();
      for (const mode of modes) setPressed(mode.button, table.boolean(mode.key) === true, on);
    },
  };
}
