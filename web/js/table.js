// Local mirror of the server's table, fed by snapshots and updates.
//
// The mirror holds only what the server sent; the page never writes into it
// directly, so every control shows the server's value (write-backs included).
// A "change" event lists every key that an update carried, even when its
// value did not change, so that a control showing an edited value can be
// reset to what the server holds.

export class Table extends EventTarget {
  #entries = new Map(); // key -> { kind, value }
  #loaded = false;

  get loaded() { return this.#loaded; }

  has(key) { return this.#entries.has(key); }

  get(key) {
    const entry = this.#entries.get(key);
    return entry === undefined ? undefined : entry.value;
  }

  kind(key) {
    const entry = this.#entries.get(key);
    return entry === undefined ? undefined : entry.kind;
  }

  // The value when the entry exists with this kind, else undefined.
  typed(key, kind) {
    const entry = this.#entries.get(key);
    return entry !== undefined && entry.kind === kind ? entry.value : undefined;
  }

  boolean(key) { return this.typed(key, 'boolean'); }
  double(key) { return this.typed(key, 'double'); }

  keys() { return [...this.#entries.keys()].sort(); }

  // Replaces the whole mirror with a snapshot.
  replace(entries) {
    this.#entries.clear();
    for (const { key, kind, value } of entries) this.#entries.set(key, { kind, value });
    this.#loaded = true;
    this.#emit(new Set(this.#entries.keys()), true);
  }

  // Applies one update, in order.
  apply(entries) {
    const keys = new Set();
    for (const { key, kind, value } of entries) {
      this.#entries.set(key, { kind, value });
      keys.add(key);
    }
    if (keys.size > 0) this.#emit(keys, false);
  }

  // Marks the mirror stale (after a connection loss); the values stay for display.
  invalidate() {
    if (!this.#loaded) return;
    this.#loaded = false;
    this.#emit(new Set(), false);
  }

  #emit(keys, snapshot) {
    this.dispatchEvent(new CustomEvent('change', { detail: { keys, snapshot } }));
  }
}
