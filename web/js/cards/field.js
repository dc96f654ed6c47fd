// The field card: the sample robot's pose drawn live on a 2-D field, with its heading and state.
//
// The pose is the robot's own (/robot/pose/*): the drawing moves only when
// the robot publishes a new one, so it stops when the robot does. Without a
// connection it is drawn grey and marked as last known.

import { $ } from '../dom.js';
import { RobotPoseKeys } from '../robot-keys.js';
import { formatNumber } from '../format.js';

// A field of 16 m by 8 m around the start point; the view grows to keep a
// robot that drove off it in sight.
const FIELD = { minX: -8, maxX: 8, minY: -4, maxY: 4 };
const ROBOT_M = { length: 0.8, width: 0.7 };
const TRAIL = 300; // poses kept for the trail
const LIVE = { field: '#1b2a22', line: '#3c5a48', grid: '#24382d', robot: '#5b93ec', edge: '#e7edf3', trail: '#f0b429', text: '#9aa8b6' };
const GREY = { field: '#1d2228', line: '#3a4350', grid: '#272e36', robot: '#6b7785', edge: '#b8c4d0', trail: '#6b7785', text: '#9aa8b6' };

export function fieldCard({ table, online }) {
  const canvas = $('field-canvas');
  const stale = $('field-stale');
  const pose = $('field-pose');
  const state = $('field-state');
  const trail = [];
  let scheduled = false;
  let last = null;
  let lastDrawn = '';

  const number = (key) => table.double(key);

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(draw);
  }
  // The canvas' size, as the resize observer last saw it: reading it from
  // the layout at each frame would lay the page out again.
  let size = { width: 0, height: 0 };
  table.addEventListener('change', schedule);
  new ResizeObserver(([entry]) => {
    size = { width: entry.contentRect.width, height: entry.contentRect.height };
    schedule();
  }).observe(canvas);

  function draw() {
    scheduled = false;
    const on = online();
    const x = number(RobotPoseKeys.x);
    const y = number(RobotPoseKeys.y);
    const heading = number(RobotPoseKeys.headingDeg);
    const known = [x, y, heading].every((v) => typeof v === 'number' && Number.isFinite(v));
    if (known && (last === null || last.x !== x || last.y !== y || last.heading !== heading)) {
      last = { x, y, heading };
      trail.push([x, y]);
      if (trail.length > TRAIL) trail.shift();
    }
    const robotState = table.typed(RobotPoseKeys.state, 'string');
    // Most changes of the table are not the robot's: then nothing is touched.
    const drawn = `${x} ${y} ${heading} ${robotState} ${on} ${size.width}x${size.height}`;
    if (drawn === lastDrawn) return;
    lastDrawn = drawn;
    canvas.dataset.x = known ? String(x) : '';
    canvas.dataset.y = known ? String(y) : '';
    canvas.dataset.heading = known ? String(heading) : '';
    canvas.dataset.look = on ? 'live' : 'stale';
    const poseText = known ? `x ${formatNumber(x)} m, y ${formatNumber(y)} m, heading ${formatNumber(heading)}°` : 'No pose: the sample robot program is not loaded.';
    if (pose.textContent !== poseText) pose.textContent = poseText;
    const stateText = robotState === undefined ? '—' : robotState.slice(0, 40);
    if (state.textContent !== stateText) state.textContent = stateText;
    canvas.setAttribute('aria-label', `Field: ${known ? `robot at ${poseText}` : 'no robot pose'}`);
    paint(known ? { x, y, heading } : null, on ? LIVE : GREY);
  }

  function paint(robot, colours) {
    const dpr = window.devicePixelRatio || 1;
    const { width, height } = size;
    if (width === 0 || height === 0) return;
    if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
    }
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.fillStyle = '#10161c';
    g.fillRect(0, 0, width, height);

    const view = { ...FIELD };
    for (const [px, py] of robot ? [...trail, [robot.x, robot.y]] : trail) {
      view.minX = Math.min(view.minX, px - 1); view.maxX = Math.max(view.maxX, px + 1);
      view.minY = Math.min(view.minY, py - 1); view.maxY = Math.max(view.maxY, py + 1);
    }
    const scale = Math.min((width - 16) / (view.maxX - view.minX), (height - 16) / (view.maxY - view.minY));
    const cx = width / 2 - ((view.minX + view.maxX) / 2) * scale;
    const cy = height / 2 + ((view.minY + view.maxY) / 2) * scale;
    // Field x to the right, y up: counter-clockwise headings turn left on screen.
    const sx = (fx) => cx + fx * scale;
    const sy = (fy) => cy - fy * scale;

    g.fillStyle = colours.field;
    g.fillRect(sx(FIELD.minX), sy(FIELD.maxY), (FIELD.maxX - FIELD.minX) * scale, (FIELD.maxY - FIELD.minY) * scale);
    g.strokeStyle = colours.grid;
    g.lineWidth = 1;
    g.beginPath();
    for (let gx = Math.ceil(view.minX); gx <= view.maxX; gx++) { g.moveTo(sx(gx), sy(view.minY)); g.lineTo(sx(gx), sy(view.maxY)); }
    for (let gy = Math.ceil(view.minY); gy <= view.maxY; gy++) { g.moveTo(sx(view.minX), sy(gy)); g.lineTo(sx(view.maxX), sy(gy)); }
    g.stroke();
    g.strokeStyle = colours.line;
    g.lineWidth = 2;
    g.strokeRect(sx(FIELD.minX), sy(FIELD.maxY), (FIELD.maxX - FIELD.minX) * scale, (FIELD.maxY - FIELD.minY) * scale);
    g.beginPath();
    g.moveTo(sx(0), sy(FIELD.minY)); g.lineTo(sx(0), sy(FIELD.maxY));
    g.stroke();

    if (trail.length > 1) {
      g.strokeStyle = colours.trail;
      g.lineWidth = 1.5;
      g.beginPath();
      g.moveTo(sx(trail[0][0]), sy(trail[0][1]));
      for (const [px, py] of trail) g.lineTo(sx(px), sy(py));
      g.stroke();
    }
    if (!robot) return;
    g.save();
    g.translate(sx(robot.x), sy(robot.y));
    g.rotate(-robot.heading * Math.PI / 180);
    const l = ROBOT_M.length * scale;
    const w = ROBOT_M.width * scale;
    g.fillStyle = colours.robot;
    g.strokeStyle = colours.edge;
    g.lineWidth = 2;
    g.fillRect(-l / 2, -w / 2, l, w);
    g.strokeRect(-l / 2, -w / 2, l, w);
    // The heading: an arrow from the centre to the front.
    g.beginPath();
    g.moveTo(0, 0);
    g.lineTo(l * 0.75, 0);
    g.moveTo(l * 0.75, 0);
    g.lineTo(l * 0.5, -w * 0.25);
    g.moveTo(l * 0.75, 0);
    g.lineTo(l * 0.5, w * 0.25);
    g.stroke();
    g.restore();
  }

  return {
    render() {
      stale.hidden = online() || !table.has(RobotPoseKeys.x);
      schedule();
    },
  };
}
