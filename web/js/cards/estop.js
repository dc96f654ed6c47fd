// The emergency-stop card: the stop, its state, and clearing it after a
// confirmation.

import { $, setPressed } from '../dom.js';
import { Keys, controlWrite } from '../entries.js';

export function estopCard({ table, online, sendQuietly }, { emergencyStop }) {
  const estop = $('estop');
  const label = estop.querySelector('.estop-label');
  const state = $('estop-state');
  const clear = $('estop-clear');
  const confirmClear = $('confirm-clear');

  estop.addEventListener('click', emergencyStop);
  clear.addEventListener('click', () => {
    confirmClear.returnValue = '';
    confirmClear.showModal();
  });
  confirmClear.addEventListener('close', () => {
    if (confirmClear.returnValue === 'clear' && online()) sendQuietly([controlWrite(Keys.estop, false)]);
  });

  return {
    confirmClear,
    render() {
      const on = online();
      const engaged = table.boolean(Keys.estop);
      const stopped = on && engaged === true;
      setPressed(estop, engaged === true, on);
      label.textContent = stopped ? 'Emergency stop engaged' : 'Emergency stop';
      state.textContent = engaged === undefined ? '—' : engaged ? 'Engaged' : 'Not engaged';
      state.dataset.value = String(engaged);
      clear.disabled = !on || engaged !== true;
      document.body.classList.toggle('estopped', stopped);
      if (!stopped && confirmClear.open) confirmClear.close('');
    },
  };
}
