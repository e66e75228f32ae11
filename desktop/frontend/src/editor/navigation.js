// Position rules of the workspace: the global v of a version, anchor groups
// in outline order, stepping between anchors and versions, and where to go
// after an anchor disappears. Pure functions; the workspace and the
// detached pane windows share them.

// v of the start of a u-Bahn; the v of version n of anchor k is
// k * START_V + (n - 1).
export const START_V = 100000000;

export function vOf(k, n) {
  return k * START_V + (n - 1);
}

export function anchorOf(v) {
  return Math.floor(v / START_V);
}

export function versionOf(v) {
  return (v % START_V) + 1;
}

// Map anchor number -> index in the outline entries (each with `k`); the
// first entry of an anchor counts.
export function outlineIndexOf(entries) {
  const index = new Map();
  (entries ?? []).forEach((e, i) => {
    const k = Number(e?.k);
    if (Number.isSafeInteger(k) && !index.has(k)) index.set(k, i);
  });
  return index;
}

// Rows grouped by anchor number: [{k, versions}] with versions sorted by v,
// groups by outline index (an anchor missing from the outline takes
// outline size + k), ties by anchor number.
export function anchorGroups(rows, outlineIndex) {
  const index = outlineIndex instanceof Map ? outlineIndex : new Map();
  const byK = new Map();
  for (const row of rows ?? []) {
    const k = anchorOf(row.v);
    if (k < 1) continue;
    if (!byK.has(k)) byK.set(k, []);
    byK.get(k).push(row);
  }
  const rank = (k) => (index.has(k) ? index.get(k) : index.size + k);
  const groups = [...byK].map(([k, versions]) => ({ k, versions: versions.sort((a, b) => a.v - b.v) }));
  return groups.sort((a, b) => rank(a.k) - rank(b.k) || a.k - b.k);
}

export function newestOf(group) {
  return group.versions[group.versions.length - 1];
}

// The newest version's first line, else the last non-empty one among the
// older versions.
export function groupTitle(group) {
  const newest = newestOf(group)?.nl ?? "";
  if (newest !== "") return newest;
  for (let i = group.versions.length - 1; i >= 0; i--) {
    const nl = group.versions[i].nl ?? "";
    if (nl !== "") return nl;
  }
  return "";
}

export function groupOf(groups, v) {
  const k = anchorOf(v);
  return groups.find((g) => g.k === k) ?? null;
}

function forward(dir) {
  return dir === "next" || dir > 0;
}

// The anchor step from position v ("next"/1 or "prev"/-1): next is the first
// group in display order with a higher number, prev the last one with a
// lower number; the target is its newest version, or null.
export function stepTarget(groups, v, dir) {
  const k = anchorOf(v);
  const target = forward(dir)
    ? groups.find((g) => g.k > k)
    : groups.findLast((g) => g.k < k);
  return target ? newestOf(target).v : null;
}

// The neighbouring version of v within its group, or null at the ends.
export function versionStep(groups, v, dir) {
  const group = groupOf(groups, v);
  if (!group) return null;
  const i = group.versions.findIndex((r) => r.v === v);
  if (i < 0) return null;
  const next = group.versions[forward(dir) ? i + 1 : i - 1];
  return next ? next.v : null;
}

// {n, top} when v is an older version of its group, else null.
export function oldVersion(groups, v) {
  if (v < START_V) return null;
  const group = groupOf(groups, v);
  if (!group) return null;
  const n = versionOf(v);
  const top = versionOf(newestOf(group).v);
  return n < top ? { n, top } : null;
}

// Where to go once anchor k is gone: the first group (display order) with a
// higher number, else the last with a lower one, else the u-Bahn's start.
export function neighbourAfterDelete(groups, k) {
  const above = groups.find((g) => g.k > k);
  if (above) return newestOf(above).v;
  const below = groups.findLast((g) => g.k < k);
  return below ? newestOf(below).v : START_V;
}

// A whole number from 1 that stays exact.
export const whole = (n) => Number.isSafeInteger(n) && n >= 1;

// An address {realm, u, v} of whole numbers from 1.
export function validAddr(a) {
  return a !== null && typeof a === "object" && whole(a.realm) && whole(a.u) && whole(a.v);
}
