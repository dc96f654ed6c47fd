// The table card: every key of the table as a tree by prefix, with live values, a filter, edits and new entries.
//
// Only the rows in view are in the document (a pool reused as the list
// scrolls), and the card draws at most once per animation frame however
// fast the table changes, so ten thousand keys cost what thirty do.
// Nothing here may enable the robot or clear its emergency stop: those
// entries are set with their own cards, which ask and explain.

import { $ } from '../dom.js';
import { Keys, MatchKeys } from '../entries.js';
import { correctionMessage } from '../corrections.js';
import { underReadOnlyPrefix } from '../robot-keys.js';
import { KeyTree } from '../tree/model.js';
import { KINDS, PLACEHOLDERS, editText, parseValue, showValue } from '../tree/values.js';
import { plottable } from '../plot/series.js';

const ROW_PX = 34; // keep in step with .tree-row's height in views.css
const OVERSCAN = 8;
const VALUES_MS = 100;
// Set only with their cards: Enable and Start refuse while stopped, Clear asks first.
const OWN_CARD = new Set([Keys.enabled, Keys.estop, MatchKeys.running]);

export function treeCard({ table, online, send }, { plots }) {
  const stale = $('table-stale');
  const filter = $('table-filter');
  const count = $('table-count');
  const scroller = $('table-scroll');
  const list = $('table-rows');
  const collapseAll = $('table-collapse');
  const expandAll = $('table-expand');
  const editor = $('table-edit');
  const editKey = $('table-edit-key');
  const editKind = $('table-edit-kind');
  const editValue = $('table-edit-value');
  const editStatus = $('table-edit-status');
  const editCancel = $('table-edit-cancel');
  const create = $('table-new');
  const newKey = $('table-new-key');
  const newKind = $('table-new-kind');
  const newValue = $('table-new-value');
  const newStatus = $('table-new-status');

  const tree = new KeyTree();
  const collapsed = new Set();
  const refused = new Set(); // keys the server answered read_only
  let rows = [];
  let rowsDirty = true;
  let scheduled = false;
  let editing = null; // { key, kind }
  const pool = [];

  const readOnly = (key) => underReadOnlyPrefix(key) || refused.has(key);

  // Off screen the card only notes what changed, and draws once it is seen.
  let inView = true;
  new IntersectionObserver(([entry]) => { inView = entry.isIntersecting; if (inView) schedule(); }).observe(scroller);

  function schedule() {
    if (scheduled || !inView) return;
    scheduled = true;
    requestAnimationFrame(paint);
  }

  // New values alone are drawn at most every VALUES_MS: fast enough to read,
  // and a table of telemetry at 50 Hz does not redraw at 50 Hz.
  let valuesTimer = null;
  function scheduleValues() {
    if (valuesTimer !== null) return;
    valuesTimer = setTimeout(() => { valuesTimer = null; schedule(); }, VALUES_MS);
  }

  table.addEventListener('change', (event) => {
    const { keys, snapshot } = event.detail;
    if (snapshot) { tree.clear(); rowsDirty = true; }
    for (const key of keys) if (tree.add(key)) rowsDirty = true;
    if (rowsDirty) schedule(); else scheduleValues();
  });
  filter.addEventListener('input', () => { rowsDirty = true; schedule(); });
  scroller.addEventListener('scroll', schedule, { passive: true });
  new ResizeObserver(schedule).observe(scroller);
  collapseAll.addEventListener('click', () => {
    for (const path of tree.folders()) collapsed.add(path);
    rowsDirty = true;
    schedule();
  });
  expandAll.addEventListener('click', () => { collapsed.clear(); rowsDirty = true; schedule(); });

  list.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-act]');
    if (!button) return;
    const li = button.closest('li');
    const row = li.row;
    if (button.dataset.act === 'toggle') {
      if (collapsed.has(row.path)) collapsed.delete(row.path); else collapsed.add(row.path);
      rowsDirty = true;
      schedule();
    } else if (button.dataset.act === 'edit') {
      openEditor(row.key);
    } else if (button.dataset.act === 'plot') {
      plots.pin(row.key, table.kind(row.key));
    }
  });

  // --- the rows in view ---

  function paint() {
    scheduled = false;
    if (rowsDirty) {
      rows = tree.rows({ filter: filter.value.trim(), collapsed });
      rowsDirty = false;
      const keysShown = rows.reduce((n, r) => n + (r.type === 'key'), 0);
      count.textContent = filter.value.trim() === '' ? `${tree.size} entries` : `${keysShown} of ${tree.size} entries`;
    }
    list.style.height = `${rows.length * ROW_PX}px`;
    const height = scroller.clientHeight || 20 * ROW_PX;
    const first = Math.max(0, Math.floor(scroller.scrollTop / ROW_PX) - OVERSCAN);
    const last = Math.min(rows.length, Math.ceil((scroller.scrollTop + height) / ROW_PX) + OVERSCAN);
    while (pool.length < last - first) {
      const li = document.createElement('li');
      li.className = 'tree-row';
      list.append(li);
      pool.push(li);
    }
    for (let i = 0; i < pool.length; i++) {
      const li = pool[i];
      const index = first + i;
      if (index >= last) {
        if (!li.hidden) { li.hidden = true; li.row = null; li.rowId = ''; delete li.dataset.key; }
        continue;
      }
      const row = rows[index];
      li.hidden = false;
      li.style.transform = `translateY(${index * ROW_PX}px)`;
      li.setAttribute('aria-posinset', String(index + 1));
      li.setAttribute('aria-setsize', String(rows.length));
      if (li.rowId !== row.id) fill(li, row);
      if (row.type === 'key') update(li, row.key);
    }
  }

  function fill(li, row) {
    li.row = row;
    li.rowId = row.id;
    li.style.setProperty('--depth', String(row.depth));
    li.dataset.type = row.type;
    li.replaceChildren();
    li.shown = null;
    if (row.type === 'folder') {
      delete li.dataset.key;
      const toggle = document.createElement('button');
      toggle.type = 'button';
      toggle.className = 'tree-toggle';
      toggle.dataset.act = 'toggle';
      toggle.setAttribute('aria-expanded', String(row.open));
      toggle.textContent = `${row.name}/`; // a key's segment: text only
      const n = document.createElement('span');
      n.className = 'tree-count';
      n.textContent = `${row.count}`;
      toggle.append(' ', n);
      li.append(toggle);
      return;
    }
    li.dataset.key = row.key;
    const name = span('tree-name', row.name);
    name.title = row.key;
    li.append(name, span('tree-kind', ''), span('tree-value mono', ''), span('tree-tag', ''), span('tree-actions', ''));
  }

  // The live parts of a key's row, touched only when they change.
  function update(li, key) {
    const kind = table.kind(key);
    const value = table.get(key);
    const ro = readOnly(key);
    const own = OWN_CARD.has(key);
    const shown = li.shown ?? {};
    const text = showValue(kind, value);
    const [, kindEl, valueEl, tagEl, actions] = li.children;
    if (shown.kind !== kind) kindEl.textContent = kind ?? '';
    if (shown.text !== text) valueEl.textContent = text;
    const tag = ro ? 'read-only' : own ? 'set with its card' : '';
    if (shown.tag !== tag) {
      tagEl.textContent = tag;
      li.dataset.readonly = String(ro);
    }
    const acts = `${plottable(kind)}${!ro && !own}`;
    if (shown.acts !== acts) {
      actions.replaceChildren();
      if (plottable(kind)) actions.append(action('plot', 'Plot', `Plot ${key}`));
      if (!ro && !own) actions.append(action('edit', 'Edit', `Edit ${key}`));
    }
    li.shown = { kind, text, tag, acts };
  }

  // --- editing a value, and making an entry ---

  function openEditor(key) {
    const kind = table.kind(key);
    editing = { key, kind };
    editKey.textContent = key;
    editKind.textContent = kind;
    editValue.value = editText(kind, table.get(key));
    editValue.placeholder = PLACEHOLDERS[kind] ?? '';
    editStatus.textContent = '';
    editor.hidden = false;
    editValue.focus();
    editValue.select();
  }

  // Read-only keys are not offered for editing, but a new entry goes to the
  // server, whose refusal names the rule and marks the key.
  function write(key, kind, text, status) {
    if (OWN_CARD.has(key)) { status.textContent = `${key} is set with its card above.`; return; }
    const parsed = parseValue(kind, text);
    if (parsed.error) { status.textContent = parsed.error; return; }
    status.textContent = 'Sending…';
    send([{ key, kind, value: parsed.value }]).then((ack) => {
      if (ack.refused > 0) {
        const err = ack.errors[0];
        if (ack.errors.some((e) => e.code === 'read_only')) { refused.add(key); schedule(); }
        status.textContent = `Refused: ${err ? err.message || err.code : 'no reason given'}.`;
      } else if (ack.settled.length > 0) {
        status.textContent = `${ack.settled.map((s) => correctionMessage({ ...s, written: parsed.value })).join('. ')}.`;
      } else {
        status.textContent = `Written: ${key}.`;
      }
    }, (err) => { status.textContent = `Not sent: ${err.message}.`; });
  }

  editor.addEventListener('submit', (event) => {
    event.preventDefault();
    if (editing) write(editing.key, editing.kind, editValue.value, editStatus);
  });
  editCancel.addEventListener('click', () => { editor.hidden = true; editing = null; });

  for (const kind of KINDS) newKind.append(new Option(kind, kind));
  newValue.placeholder = PLACEHOLDERS[newKind.value];
  newKind.addEventListener('change', () => { newValue.placeholder = PLACEHOLDERS[newKind.value]; });
  create.addEventListener('submit', (event) => {
    event.preventDefault();
    const key = newKey.value.trim();
    if (!key.startsWith('/')) { newStatus.textContent = 'A key starts with "/", as in /tuning/kP.'; return; }
    write(key, newKind.value, newValue.value, newStatus);
  });

  return {
    render() {
      stale.hidden = online() || tree.size === 0;
      schedule();
    },
  };
}

function span(className, text) {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  return s;
}

function action(act, text, label) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn-small';
  b.dataset.act = act;
  b.textContent = text;
  b.setAttribute('aria-label', label);
  return b;
}
