// The table's keys as a tree by prefix, and the rows of it a person sees: filtered, collapsed.
//
// Adding a key walks its path once; the rows are worked out again only when
// the keys, the filter or a folder's state change, never for a new value.

function node(name, path) {
  return { name, path, children: new Map(), sorted: null, key: null, lower: '', count: 0 };
}

export class KeyTree {
  #root = node('', '/');
  #size = 0;

  get size() { return this.#size; }

  clear() {
    this.#root = node('', '/');
    this.#size = 0;
  }

  // Adds a key; true when it was new.
  add(key) {
    const segments = key.slice(1).split('/');
    const path = [this.#root];
    let at = this.#root;
    let prefix = '/';
    for (const segment of segments) {
      let child = at.children.get(segment);
      if (child === undefined) {
        child = node(segment, `${prefix}${segment}/`);
        at.children.set(segment, child);
        at.sorted = null;
      }
      prefix = child.path;
      at = child;
      path.push(at);
    }
    if (at.key !== null) return false;
    at.key = key;
    at.lower = key.toLowerCase();
    for (const n of path) n.count++;
    this.#size++;
    return true;
  }

  // The rows shown, in order: { id, type: 'key', key, name, depth } and
  // { id, type: 'folder', path, name, depth, count, open }. A filter (any
  // case) keeps the keys holding it and opens every folder on their way;
  // without one, the folders in `collapsed` (by path) stay shut.
  rows({ filter = '', collapsed = new Set() } = {}) {
    const wanted = filter.toLowerCase();
    const out = [];
    const walk = (parent, depth) => {
      if (parent.sorted === null) parent.sorted = [...parent.children.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      for (const child of parent.sorted) {
        if (child.key !== null && (wanted === '' || child.lower.includes(wanted))) {
          out.push({ id: `k${child.key}`, type: 'key', key: child.key, name: child.name, depth });
        }
        if (child.children.size === 0) continue;
        const open = wanted !== '' || !collapsed.has(child.path);
        const at = out.length;
        out.push({ id: `f${open ? '+' : '-'}${child.path}`, type: 'folder', path: child.path, name: child.name, depth,
          count: child.count - (child.key !== null ? 1 : 0), open });
        if (open) {
          walk(child, depth + 1);
          if (wanted !== '' && out.length === at + 1) out.pop();
        }
      }
    };
    walk(this.#root, 0);
    return out;
  }

  // Every folder's path, to collapse them all.
  folders() {
    const out = [];
    const walk = (parent) => {
      for (const child of parent.children.values()) {
        if (child.children.size > 0) { out.push(child.path); walk(child); }
      }
    };
    walk(this.#root);
    return out;
  }
}
