// The tick-rate card: a number field within the control table's range, and
// the rate the table holds.

import { $ } from '../dom.js';
import { numberWanted } from '../corrections.js';
import { Keys, controlWrite, rangeOf } from '../entries.js';
import { formatNumber } from '../format.js';

export function rateCard({ table, online, send, corrections }) {
  const form = $('rate-form');
  const input = $('rate-input');
  const state = $('rate-state');
  const { min, max } = rangeOf(Keys.timingHz);
  input.min = String(min);
  input.max = String(max);
  $('rate-range').textContent = `(${formatNumber(min)}–${formatNumber(max)})`;
  // The field keeps what the person typed until it is applied or left; and
  // what was not a number stays, with the hint beside it, until edited.
  let dirty = false;
  let rejected = false;

  const wanted = `${numberWanted(Keys.timingHz)}.`;
  const hint = $('rate-correction');
  function reject(on) {
    rejected = on;
    if (on) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    // Stands on the field alone, not on a value of the table.
    if (on) corrections.set('rate', wanted);
    else if (hint.textContent === wanted) corrections.set('rate', '');
  }

  function render() {
    const rate = table.double(Keys.timingHz);
    state.textContent = rate === undefined ? '—' : `${formatNumber(rate)} Hz`;
    // A lost connection drops what was typed, as apply() does.
    if (rejected && !online()) reject(false);
    if (!dirty && !rejected) input.value = typeof rate === 'number' && Number.isFinite(rate) ? String(rate) : '';
  }

  // Enter belongs to the console keys, so the rate is applied by its button
  // or by leaving the field, whichever comes first: once, since the typed
  // value is no longer pending after that.
  function apply() {
    if (!dirty) return;
    dirty = false;
    // The field is left when it is disabled on a lost connection: what was
    // typed is dropped, as any write is across a reconnection.
    if (!online()) {
      render();
      return;
    }
    const text = input.value.trim();
    const value = Number(text);
    if (text === '' || Number.isNaN(value)) {
      reject(true);
      render();
      return;
    }
    send([controlWrite(Keys.timingHz, value)]).then(render, render);
  }

  // Any edit: the input the hint spoke of is gone.
  input.addEventListener('input', () => {
    dirty = true;
    if (rejected) reject(false);
  });
  input.addEventListener('blur', apply);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    apply();
  });

  return { render };
}
