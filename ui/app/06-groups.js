// Server groups: colours, the tree built from the catalogue, and the moves behind the group
// manager. Pure functions; nothing here touches the page at load time.

const DEFAULT_GROUP_COLOR = '#7d8698';
const GROUP_COLLATOR = new Intl.Collator('zh-Hans-CN');

// Path -> own colour; a later definition of the same path wins.
function groupColorMap(groups) {
  const map = new Map();
  for (const g of groups || []) {
    if (!g) continue;
    const path = normGroup(g.path);
    if (path && g.color) map.set(path, g.color);
  }
  return map;
}

// A group's own colour (`map` from groupColorMap), else the nearest coloured ancestor's, else the default grey.
function colorOf(path, map) {
  const colors = map || new Map();
  const segs = normGroup(path).split('/').filter((s) => s);
  for (let n = segs.length; n > 0; n--) {
    const c = colors.get(segs.slice(0, n).join('/'));
    if (c) return c;
  }
  return DEFAULT_GROUP_COLOR;
}

function definedGroupPaths(groups) {
  const set = new Set();
  for (const g of groups || []) {
    const p = g ? normGroup(g.path) : '';
    if (p) set.add(p);
  }
  return set;
}

function newTreeNode(name, path) {
  return { name, path, children: new Map(), servers: [] };
}

function treeNodeAt(root, path) {
  let node = root;
  if (!path) return node;
  for (const seg of path.split('/')) {
    if (!node.children.has(seg)) {
      node.children.set(seg, newTreeNode(seg, node.path ? node.path + '/' + seg : seg));
    }
    node = node.children.get(seg);
  }
  return node;
}

// Defined groups first (so empty ones exist too), then every entry under its group, in order.
function buildTree(entries, groups) {
  const root = newTreeNode('', '');
  for (const p of definedGroupPaths(groups)) treeNodeAt(root, p);
  for (const e of entries || []) treeNodeAt(root, normGroup(e.group)).servers.push(e);
  return root;
}

function entryMatches(e, q) {
  if (!q) return true;
  return [e.label, e.host, e.username, e.group || ''].join(' ').toLowerCase().includes(q);
}

// A copy of the tree holding only matching servers; a group stays while its subtree holds a
// server or, without a search text, a defined group. Each node gets `count`, its servers left.
function filterTree(node, q, defined) {
  const out = newTreeNode(node.name, node.path);
  out.servers = node.servers.filter((e) => entryMatches(e, q));
  out.count = out.servers.length;
  out.hasDefined = defined.has(node.path);
  for (const [name, child] of node.children) {
    const c = filterTree(child, q, defined);
    if (c.count > 0 || (!q && c.hasDefined)) {
      out.children.set(name, c);
      out.count += c.count;
    }
    if (c.hasDefined) out.hasDefined = true;
  }
  return out;
}

function sortedChildren(node) {
  return [...node.children.values()].sort((a, b) => GROUP_COLLATOR.compare(a.name, b.name));
}

function sortGroupPaths(paths) {
  return [...paths].sort((a, b) => GROUP_COLLATOR.compare(a, b));
}

// Where one subtree move sends each affected entry: [id, target] pairs in entry order
// (target null = ungrouped).
function planSubtreeMove(entries, oldPath, newPath) {
  const from = normGroup(oldPath);
  const to = newPath === null || newPath === undefined ? null : normGroup(newPath) || null;
  const moves = [];
  if (!from) return moves;
  for (const e of entries) {
    const g = normGroup(e.group);
    if (g === from) moves.push([e.id, to]);
    else if (g.startsWith(from + '/')) moves.push([e.id, to === null ? null : to + g.slice(from.length)]);
  }
  return moves;
}

// The group manager's save as a plan: `rows` are {orig, path, color} in row order (orig '' for a
// row added in the dialog), `openingPaths` the paths listed when it opened, `entries` the catalogue
// as it stood when the save began. Gives {dup} or {moves, groups}.
function planGroupSave(rows, openingPaths, entries) {
  const kept = rows.map((r) => ({ orig: r.orig || '', path: normGroup(r.path), color: r.color }))
    .filter((r) => r.path);
  const seen = new Set();
  for (const r of kept) {
    if (seen.has(r.path)) return { dup: r.path };
    seen.add(r.path);
  }
  const moves = [];
  for (const r of kept) {
    if (r.orig && r.orig !== r.path) moves.push(...planSubtreeMove(entries, r.orig, r.path));
  }
  const stillListed = new Set(kept.map((r) => r.orig).filter((p) => p));
  for (const p of openingPaths) {
    if (!stillListed.has(p)) moves.push(...planSubtreeMove(entries, p, null));
  }
  return { moves, groups: kept.map((r) => ({ path: r.path, color: r.color })) };
}

// The group manager's rows when it opens: defined paths and entries' groups, sorted.
function groupManagerPaths(groups, entries) {
  const set = definedGroupPaths(groups);
  for (const e of entries || []) {
    const p = normGroup(e.group);
    if (p) set.add(p);
  }
  return sortGroupPaths(set);
}

// Servers whose group is the path or lies under it.
function subtreeCount(entries, path) {
  return (entries || []).filter((e) => {
    const g = normGroup(e.group);
    return g === path || g.startsWith(path + '/');
  }).length;
}
