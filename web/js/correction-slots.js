// The explanations shown next to the controls, each with the values it
// stands on, and when each goes again.

import { CORRECTION_SLOTS, correctionHolds, correctionMessage, correctionSlot } from './corrections.js';

export class CorrectionSlots {
  #table;
  #notice;
  #elements; // slot -> its "<slot>-correction" element
  #shown = new Map(); // slot -> { holds: [[key, ...values it may hold]] }

  // `notice` takes what no control explains.
  constructor({ table, notice }) {
    this.#table = table;
    this.#notice = notice;
    this.#elements = new Map(CORRECTION_SLOTS.map((slot) => [slot, document.getElementById(`${slot}-correction`)]));
  }

  set(slot, text, holds = []) {
    this.#elements.get(slot).textContent = text;
    if (text) this.#shown.set(slot, { holds });
    else this.#shown.delete(slot);
  }

  // A new write of a control replaces its explanation.
  clearFor(entries) {
    for (const { key } of entries) {
      const slot = correctionSlot(key);
      if (slot) this.set(slot, '');
    }
  }

  // Each settled entry of an ack is explained next to its control; one no
  // control writes becomes a passing notice.
  show(entries, settled) {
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
    for (const [slot, { texts, holds }] of bySlot) this.set(slot, `${texts.join('. ')}.`, holds);
    if (elsewhere.length > 0) this.#notice.show(`${elsewhere.join('. ')}.`, 'correction');
  }

  // An explanation goes once a value it stands on changes, whoever changed it.
  expire(keys) {
    const table = this.#table;
    const changed = ([key, ...held]) => keys.has(key) && !held.some((value) => Object.is(table.get(key), value));
    for (const [slot, { holds }] of this.#shown) {
      if (holds.some(changed)) this.set(slot, '');
    }
  }

  clearAll() {
    for (const slot of [...this.#shown.keys()]) this.set(slot, '');
  }
}
