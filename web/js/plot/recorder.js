// Records every value the page receives for the series some plot shows.
//
// It reads the connection's frames itself, not the mirror, so that two
// values of a key in one frame are both kept. Each series has one ring,
// shared by the plots that show it and sized by the window: values older
// than the window are overwritten, so memory stays bounded however long
// the page runs.

import { Ring } from './ring.js';
import { seriesId, seriesValue } from './series.js';

// A series keeps this many values a second over its window; a faster one
// loses its oldest values inside the window first.
export const MAX_RATE_HZ = 125;
export const DEFAULT_WINDOW_S = 30;

// Seconds since the epoch, from the monotonic clock.
export const nowS = () => (performance.timeOrigin + performance.now()) / 1000;

export class Recorder {
  #windowS;
  #series = new Map(); // id -> { id, key, index, ring, users, last }
  #byKey = new Map(); // key -> [series]
  #version = 0; // counts recorded values, so a plot knows when to redraw

  constructor(connection, { windowS = DEFAULT_WINDOW_S } = {}) {
    this.#windowS = windowS;
    connection.addEventListener('snapshot', (event) => this.record(event.detail.entries));
    connection.addEventListener('update', (event) => this.record(event.detail.entries));
  }

  get windowS() { return this.#windowS; }
  get version() { return this.#version; }

  // One series more that a plot shows; release() it when the plot stops.
  acquire(key, index = null) {
    const id = seriesId(key, index);
    let series = this.#series.get(id);
    if (series === undefined) {
      series = { id, key, index, ring: new Ring(this.#capacity()), users: 0, last: undefined };
      this.#series.set(id, series);
      if (!this.#byKey.has(key)) this.#byKey.set(key, []);
      this.#byKey.get(key).push(series);
    }
    series.users++;
    return series;
  }

  release(id) {
    const series = this.#series.get(id);
    if (series === undefined || --series.users > 0) return;
    this.#series.delete(id);
    const list = this.#byKey.get(series.key).filter((s) => s !== series);
    if (list.length > 0) this.#byKey.set(series.key, list);
    else this.#byKey.delete(series.key);
  }

  // A new window: every ring is sized anew and keeps its newest values.
  setWindow(windowS) {
    this.#windowS = windowS;
    for (const series of this.#series.values()) {
      const old = series.ring;
      const ring = new Ring(this.#capacity());
      for (let i = Math.max(0, old.length - ring.capacity); i < old.length; i++) ring.push(old.timeAt(i), old.valueAt(i));
      series.ring = ring;
    }
    this.#version++;
  }

  // The entries of one frame, all at the time it is read.
  record(entries, time = nowS()) {
    if (this.#byKey.size === 0) return;
    for (const { key, kind, value } of entries) {
      const list = this.#byKey.get(key);
      if (list === undefined) continue;
      for (const series of list) {
        const v = seriesValue(kind, value, series.index);
        if (v === undefined) continue;
        series.ring.push(time, v);
        series.last = v;
        this.#version++;
      }
    }
  }

  #capacity() { return Math.ceil(this.#windowS * MAX_RATE_HZ); }
}
