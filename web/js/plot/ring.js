// A series' recent values: a fixed ring of (time, value) pairs, oldest overwritten first.
//
// Its size is set once, from the window it must cover, so a series costs
// the same memory after ten minutes as after one.

export class Ring {
  #times;
  #values;
  #start = 0; // index of the oldest pair
  #count = 0;

  constructor(capacity) {
    this.#times = new Float64Array(capacity);
    this.#values = new Float64Array(capacity);
  }

  get capacity() { return this.#times.length; }
  get length() { return this.#count; }

  push(time, value) {
    const capacity = this.#times.length;
    const at = (this.#start + this.#count) % capacity;
    this.#times[at] = time;
    this.#values[at] = value;
    if (this.#count < capacity) this.#count++;
    else this.#start = (this.#start + 1) % capacity;
  }

  // The i-th oldest pair's time and value.
  timeAt(i) { return this.#times[(this.#start + i) % this.#times.length]; }
  valueAt(i) { return this.#values[(this.#start + i) % this.#values.length]; }

  // The index of the first pair at or after `time` (length when none is).
  firstAtOrAfter(time) {
    let lo = 0;
    let hi = this.#count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.timeAt(mid) < time) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  clear() {
    this.#start = 0;
    this.#count = 0;
  }
}
