// The plots card: pins numbers (or elements of number arrays) to live plots over a rolling window.
//
// Drawing is throttled to REDRAW_MS, apart from the values, which the
// recorder keeps as they come: the plots' cost is bounded by the frames
// drawn, not by the rate of the data.

import { $ } from '../dom.js';
import { Recorder, DEFAULT_WINDOW_S, nowS } from '../plot/recorder.js';
import { Chart } from '../plot/chart.js';
import { plottable, seriesId } from '../plot/series.js';
import { RobotPoseKeys } from '../robot-keys.js';

const REDRAW_MS = 100;
const MAX_PLOTS = 8;
const MAX_SERIES = 40; // over all plots, to bound the rings' memory
const MAX_ELEMENT = 255; // the protocol's longest array, less one
export const WINDOWS_S = Object.freeze([10, 30, 60, 120]);
// What the page plots without any setting: the sample robot's wheel speeds.
const DEFAULT_SERIES = [RobotPoseKeys.leftSpeed, RobotPoseKeys.rightSpeed];

export function plotsCard({ table, connection, online }) {
  const recorder = new Recorder(connection, { windowS: DEFAULT_WINDOW_S });
  const stale = $('plots-stale');
  const form = $('plot-form');
  const keyInput = $('plot-key');
  const elementInput = $('plot-element');
  const target = $('plot-target');
  const message = $('plot-message');
  const windowSelect = $('plot-window');
  const newPlot = $('plot-new');
  const list = $('plots');
  const charts = [];
  let uPlot = null;
  let offlineAt = null; // when the page lost the server; the plots end there
  let lastDraw = -Infinity;
  let everOnline = false;

  const end = () => offlineAt ?? nowS();

  for (const s of WINDOWS_S) windowSelect.append(new Option(`${s} s`, String(s), false, s === DEFAULT_WINDOW_S));
  windowSelect.addEventListener('change', () => recorder.setWindow(Number(windowSelect.value)));

  function totalSeries() { return charts.reduce((n, c) => n + c.seriesIds.length, 0); }

  function refreshTargets() {
    const chosen = target.value;
    target.replaceChildren(...charts.map((c) => new Option(c.name, String(c.number))), new Option('New plot', 'new'));
    target.value = charts.some((c) => String(c.number) === chosen) ? chosen : (charts[0] ? String(charts[0].number) : 'new');
    newPlot.disabled = charts.length >= MAX_PLOTS;
  }

  function addChart() {
    if (charts.length >= MAX_PLOTS) return null;
    const chart = new Chart({ uPlot, recorder, onRemove: removeChart });
    chart.onNow = end;
    charts.push(chart);
    list.append(chart.element);
    resizer.observe(chart.element);
    seen.observe(chart.element);
    refreshTargets();
    return chart;
  }

  function removeChart(chart) {
    chart.dispose();
    seen.unobserve(chart.element);
    resizer.unobserve(chart.element);
    chart.element.remove();
    charts.splice(charts.indexOf(chart), 1);
    refreshTargets();
  }

  // Pins a series to the plot chosen in the form; says why not when it cannot.
  function pin(key, index) {
    const kind = table.kind(key);
    if (kind !== undefined && !plottable(kind)) return `${key} holds a ${kind}: only numbers and number arrays plot.`;
    if (kind === 'double[]' && index === null) return `${key} is an array: choose an element to plot.`;
    if (kind === 'double' && index !== null) return `${key} is a number, not an array: leave the element empty.`;
    if (totalSeries() >= MAX_SERIES) return `At most ${MAX_SERIES} series plot at once: remove one first.`;
    let chart = charts.find((c) => String(c.number) === target.value);
    if (chart === undefined) chart = addChart();
    if (chart === null) return `At most ${MAX_PLOTS} plots: remove one first.`;
    if (!chart.add(key, index)) return `${seriesId(key, index)} is on ${chart.name} already.`;
    target.value = String(chart.number);
    return '';
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const key = keyInput.value.trim();
    const text = elementInput.value.trim();
    const index = text === '' ? null : Number(text);
    if (!key.startsWith('/')) { message.textContent = 'Enter a key, such as /robot/pose/x.'; return; }
    if (index !== null && !(Number.isInteger(index) && index >= 0 && index <= MAX_ELEMENT)) {
      message.textContent = `Enter the element as a whole number from 0 to ${MAX_ELEMENT}, or leave it empty.`;
      return;
    }
    message.textContent = pin(key, index);
  });
  newPlot.addEventListener('click', () => {
    const chart = addChart();
    if (chart) target.value = String(chart.number);
  });

  const resizer = new ResizeObserver(() => { for (const c of charts) c.resize(); });
  const seen = new IntersectionObserver((entries) => {
    for (const { target: element, isIntersecting } of entries) {
      const chart = charts.find((c) => c.element === element);
      if (chart) chart.inView = isIntersecting;
    }
  });

  function frame(time) {
    requestAnimationFrame(frame);
    if (time - lastDraw < REDRAW_MS) return;
    lastDraw = time;
    const to = end();
    for (const chart of charts) chart.draw(to);
  }

  import('../../vendor/uplot/uPlot.esm.js').then(
    (module) => { uPlot = module.default; },
    () => { message.textContent = 'The charting library did not load: the plots keep their series but draw nothing.'; },
  ).finally(() => {
    const chart = addChart();
    for (const key of DEFAULT_SERIES) chart.add(key, null);
    requestAnimationFrame(frame);
  });
  refreshTargets();

  return {
    // From the table: a number goes to the chosen plot at once; an array
    // fills the form, for its element to be chosen.
    pin(key, kind) {
      if (kind === 'double[]') {
        keyInput.value = key;
        elementInput.value = '0';
        message.textContent = `Choose the element of ${key} to plot, then Add.`;
        form.scrollIntoView({ block: 'nearest' });
        elementInput.focus();
        elementInput.select();
        return;
      }
      message.textContent = pin(key, null) || `${key} is on ${charts.find((c) => c.has(key))?.name ?? 'a plot'}.`;
    },
    render() {
      const on = online();
      if (on) everOnline = true;
      if (!on && offlineAt === null) offlineAt = nowS();
      if (on) offlineAt = null;
      stale.hidden = on || !everOnline;
    },
  };
}
