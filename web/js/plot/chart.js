// One plot of the plots card: its series, its legend, pause, CSV export and the chart drawn with uPlot.
//
// A live plot shows the last window up to now; a paused one keeps the rows
// it showed when paused (copied, since the rings go on filling), and so
// does its CSV. Offline it stops at the moment the page lost the server.

import { align, toCsv } from './align.js';
import { formatNumber } from '../format.js';

// Lines that read on the dark card; past ten the colours come round dashed.
const COLOURS = ['#5b93ec', '#f0b429', '#37c776', '#ff7a7a', '#c792ea', '#4dd0e1', '#ffab70', '#a5d6a7', '#f48fb1', '#e6ee9c'];
const AXIS = { stroke: '#9aa8b6', grid: { stroke: '#27313d', width: 1 }, ticks: { stroke: '#27313d', width: 1 } };
const HEIGHT_PX = 190;
const HELD = { held: true };
const LEGEND_MS = 250; // the legend's numbers change no faster than a person reads them
// Flat data gets a range around it; the rest a little room.
function yRange(u, min, max) {
  if (min === null || max === null || !Number.isFinite(min) || !Number.isFinite(max)) return [-1, 1];
  if (min === max) return [min - 1, max + 1];
  const pad = (max - min) * 0.05;
  return [min - pad, max + pad];
}

let nextPlot = 1;

export class Chart {
  #uPlot; // the library's constructor, or null while it is missing
  #recorder;
  #series = []; // recorder series, in legend order
  #paused = null; // { from, to, columns drawn, received } while paused
  #columns = null; // rows last drawn (reused)
  #range = [0, 1];
  #plot = null; // the uPlot instance
  #drawnVersion = -1;
  #legendAt = -Infinity; // when the legend's values were last written
  #elements;

  constructor({ uPlot, recorder, onRemove }) {
    this.#uPlot = uPlot;
    this.#recorder = recorder;
    this.number = nextPlot++;
    this.name = `Plot ${this.number}`;
    this.#elements = this.#build(onRemove);
  }

  get element() { return this.#elements.root; }
  get seriesIds() { return this.#series.map((s) => s.id); }
  get paused() { return this.#paused !== null; }

  has(id) { return this.#series.some((s) => s.id === id); }

  add(key, index) {
    const series = this.#recorder.acquire(key, index);
    if (this.has(series.id)) {
      this.#recorder.release(series.id);
      return false;
    }
    this.#series.push(series);
    this.#rebuild();
    return true;
  }

  remove(id) {
    const at = this.#series.findIndex((s) => s.id === id);
    if (at < 0) return;
    this.#series.splice(at, 1);
    this.#recorder.release(id);
    this.#rebuild();
  }

  dispose() {
    for (const { id } of this.#series) this.#recorder.release(id);
    this.#series = [];
    this.#plot?.destroy();
    this.#plot = null;
  }

  // Whether the plot is on screen; the card sets it, and a plot out of sight is not drawn.
  inView = true;

  // Draws the window ending at `to` (seconds since the epoch) unless paused.
  draw(to) {
    if (this.#paused !== null) return;
    const now = performance.now();
    if (now - this.#legendAt >= LEGEND_MS) {
      this.#legendAt = now;
      this.#legendValues();
    }
    if (!this.inView) return;
    const from = to - this.#recorder.windowS;
    const version = this.#recorder.version;
    if (version === this.#drawnVersion && this.#range[1] === to) return;
    this.#drawnVersion = version;
    this.#range = [from, to];
    this.#columns = align(this.#series.map((s) => s.ring), from, to, this.#columns, HELD);
    this.#plot?.setData(this.#columns);
    // When the drawing ends, for a reader (a test) to know it is drawn.
    this.#elements.chart.dataset.drawnTo = String(to);
  }

  togglePause(to) {
    if (this.#paused === null) {
      const from = to - this.#recorder.windowS;
      const rings = this.#series.map((s) => s.ring);
      this.#paused = { from, to, columns: align(rings, from, to, null, HELD), received: align(rings, from, to) };
      this.#range = [from, to];
      this.#plot?.setData(this.#paused.columns);
    } else {
      this.#paused = null;
      this.#drawnVersion = -1;
    }
    const { pause } = this.#elements;
    pause.textContent = this.paused ? 'Resume' : 'Pause';
    // The label says what a press does; aria-pressed is the table's states' alone, which go offline.
    pause.dataset.paused = String(this.paused);
  }

  // The plotted window as CSV: what a paused plot shows, or the live window.
  csv(to) {
    const labels = this.#series.map((s) => s.id);
    if (this.#paused !== null) return toCsv(labels, this.#paused.received);
    return toCsv(labels, align(this.#series.map((s) => s.ring), to - this.#recorder.windowS, to));
  }

  resize() {
    const width = this.#elements.chart.clientWidth;
    if (this.#plot && width > 0) this.#plot.setSize({ width, height: HEIGHT_PX });
  }

  #build(onRemove) {
    const root = document.createElement('section');
    root.className = 'plot';
    root.dataset.testid = `plot-${this.number}`;
    const headingId = `plot-${this.number}-heading`;
    root.setAttribute('aria-labelledby', headingId);

    const head = document.createElement('div');
    head.className = 'plot-head';
    const heading = document.createElement('h3');
    heading.id = headingId;
    heading.className = 'subheading';
    heading.textContent = this.name;
    const tools = document.createElement('div');
    tools.className = 'plot-tools';
    const pause = button('Pause', `plot-${this.number}-pause`);
    pause.dataset.paused = 'false';
    pause.setAttribute('aria-describedby', headingId);
    const exportCsv = button('Export CSV', `plot-${this.number}-export`);
    exportCsv.setAttribute('aria-describedby', headingId);
    const remove = button('Remove plot', `plot-${this.number}-remove`);
    remove.setAttribute('aria-describedby', headingId);
    remove.classList.add('btn-secondary');
    tools.append(pause, exportCsv, remove);
    head.append(heading, tools);

    const legend = document.createElement('ul');
    legend.className = 'plot-legend';
    legend.dataset.testid = `plot-${this.number}-legend`;
    const empty = document.createElement('p');
    empty.className = 'hint';
    empty.textContent = 'No series yet: add one above, or with Plot beside an entry of the table.';
    const chart = document.createElement('div');
    chart.className = 'plot-chart';
    chart.setAttribute('role', 'img');
    chart.setAttribute('aria-labelledby', headingId);
    root.append(head, legend, empty, chart);

    pause.addEventListener('click', () => this.togglePause(this.onNow()));
    exportCsv.addEventListener('click', () => download(`plot-${this.number}.csv`, this.csv(this.onNow())));
    remove.addEventListener('click', () => onRemove(this));
    legend.addEventListener('click', (event) => {
      const target = event.target.closest('button[data-series]');
      if (target) this.remove(target.dataset.series);
    });
    return { root, pause, legend, empty, chart };
  }

  // The card sets this: the time a plot's window ends at now.
  onNow = () => Date.now() / 1000;

  #rebuild() {
    const { legend, empty, chart } = this.#elements;
    legend.replaceChildren(...this.#series.map((s, i) => legendItem(s, i, this.name)));
    empty.hidden = this.#series.length > 0;
    this.#plot?.destroy();
    this.#plot = null;
    this.#columns = null;
    this.#drawnVersion = -1;
    if (this.#uPlot === null || this.#series.length === 0) return;
    const opts = {
      width: Math.max(chart.clientWidth, 200),
      height: HEIGHT_PX,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true, range: () => this.#range }, y: { range: yRange } },
      axes: [{ ...AXIS }, { ...AXIS, size: 56 }],
      series: [{}, ...this.#series.map((s, i) => ({
        label: s.id,
        stroke: COLOURS[i % COLOURS.length],
        dash: i >= COLOURS.length ? [6, 3] : undefined,
        width: 1.5,
        spanGaps: true,
        points: { show: false },
      }))],
    };
    const rings = this.#series.map((s) => s.ring);
    if (this.#paused !== null) {
      // A series added while paused shows what its ring holds of the paused window.
      const { from, to } = this.#paused;
      this.#paused = { from, to, columns: align(rings, from, to, null, HELD), received: align(rings, from, to) };
    }
    this.#plot = new this.#uPlot(opts, this.#paused?.columns ?? align(rings, ...this.#range, null, HELD), chart);
  }

  #legendValues() {
    const items = this.#elements.legend.children;
    for (let i = 0; i < this.#series.length && i < items.length; i++) {
      const text = formatNumber(this.#series[i].last);
      const value = items[i].querySelector('.plot-value');
      if (value.textContent !== text) value.textContent = text;
    }
  }
}

function button(text, testid) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.dataset.testid = testid;
  return b;
}

function legendItem(series, i, plotName) {
  const li = document.createElement('li');
  li.dataset.series = series.id;
  const swatch = document.createElement('span');
  swatch.className = 'plot-swatch';
  swatch.setAttribute('aria-hidden', 'true');
  swatch.style.borderTopColor = COLOURS[i % COLOURS.length];
  swatch.style.borderTopStyle = i >= COLOURS.length ? 'dashed' : 'solid';
  const label = document.createElement('span');
  label.className = 'plot-label';
  label.textContent = series.id; // a key from the network: text only
  const value = document.createElement('span');
  value.className = 'plot-value mono';
  value.textContent = formatNumber(series.last);
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'btn-small btn-secondary';
  remove.dataset.series = series.id;
  remove.textContent = 'Remove';
  remove.setAttribute('aria-label', `Remove ${series.id} from ${plotName}`);
  li.append(swatch, label, value, remove);
  return li;
}

// Offers `text` as a file: a link to a Blob of it, clicked and let go.
function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
