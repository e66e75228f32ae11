// The changes window's rules without the page: the session key and the seen
// mark, the query of a period, the journal position a result lets the user
// count as seen, grouping, the texts of rows and groups, and moving the
// selection.

import { currentLocale, plural, translate } from "../texts/texts.js";
import { formatInt } from "../core/format.js";

// Snapshots live in a realm of their own; their rows are no changes a user
// made to texts.
export const SNAPSHOT_REALM = 44451;
export const START_V = 100000000;
export const PERIODS = Object.freeze(["seen", "today", "week", "month", "range"]);
export const KINDS = Object.freeze(["", "new", "changed", "deleted"]);
// The longest text an expanded row renders.
export const CUT_CHARS = 1500;

const blank = (s) => typeof s !== "string" || s.trim() === "";

// "folder|user" or "server|user"; the workspace's badge uses the same key.
export function sessionKey(info) {
  if (!info || typeof info !== "object") return "";
  return `${blank(info.local_dir) ? info.target : info.local_dir}|${info.user}`;
}

// The stored position for the key, when the journal has got that far; a
// position above the head (a restored store) means nothing.
export function seenMark(stored, key, head) {
  if (key === "" || stored === null || typeof stored !== "object" || !Object.hasOwn(stored, key)) return null;
  const seq = stored[key];
  if (!Number.isSafeInteger(seq) || seq < 0) return null;
  return Number.isSafeInteger(head) && seq <= head ? seq : null;
}

// ---- dates, local time ----

const pad = (n, w = 2) => String(n).padStart(w, "0");

// "YYYY-MM-DD" of the local day of `now` (ms or Date).
export function localDate(now) {
  const d = new Date(now);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function dayOf(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof text === "string" ? text : "");
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  // Refuses dates the calendar does not have (2025-02-30).
  const probe = new Date(y, mo - 1, d);
  if (probe.getFullYear() !== y || probe.getMonth() !== mo - 1 || probe.getDate() !== d) return null;
  return [y, mo - 1, d];
}

export function dayStartMs(text) {
  const d = dayOf(text);
  return d === null ? null : new Date(d[0], d[1], d[2], 0, 0, 0, 0).getTime();
}

export function dayEndMs(text) {
  const d = dayOf(text);
  return d === null ? null : new Date(d[0], d[1], d[2], 23, 59, 59, 999).getTime();
}

export function midnight(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// This week's Monday; a Sunday belongs to the week that began six days
// before.
export function mondayMidnight(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d.getTime();
}

export function monthMidnight(now) {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), 1, 0, 0, 0, 0).getTime();
}

// ---- the query ----

// `s`: {period, seen, realm, noSelf, onlySelf, from, to}; `now` in ms.
export function buildQuery(s, now) {
  const q = {};
  switch (s.period) {
    case "seen":
      if (s.seen !== null && s.seen !== undefined) q.since = s.seen;
      else q.from_ms = midnight(now);
      break;
    case "week":
      q.from_ms = mondayMidnight(now);
      break;
    case "month":
      q.from_ms = monthMidnight(now);
      break;
    case "range": {
      const from = dayStartMs(s.from);
      const to = dayEndMs(s.to);
      if (from !== null) q.from_ms = from;
      if (to !== null) q.to_ms = to;
      break;
    }
    default:
      q.from_ms = midnight(now);
  }
  if (Number.isSafeInteger(s.realm) && s.realm > 0) q.realms = [s.realm];
  // The two boxes exclude each other; should both ever be set, "without
  // mine" wins, as at the start.
  if (s.noSelf) q.exclude_self = true;
  else if (s.onlySelf) q.only_self = true;
  return q;
}

export function rangeBad(q) {
  return q.from_ms !== undefined && q.to_ms !== undefined && q.from_ms > q.to_ms;
}

// How far a result was read. A truncated result stopped at `to_seq`: what
// lies beyond was never shown and stays unseen. Without a `to_seq` (no
// row passed the filters) there is no known position: nothing is recorded.
export function seenAfter(result) {
  if (!result || typeof result !== "object") return null;
  if (result.truncated === true) {
    return Number.isSafeInteger(result.to_seq) && result.to_seq > 0 ? result.to_seq : null;
  }
  return Number.isSafeInteger(result.journal_head) && result.journal_head >= 0 ? result.journal_head : null;
}

// ---- rows and groups ----

// The rows the window shows: everything but the snapshot realm's.
export function windowRows(result) {
  const rows = result && Array.isArray(result.rows) ? result.rows : [];
  return rows.filter((r) => r && typeof r === "object" && r.realm !== SNAPSHOT_REALM);
}

export const groupKeyOf = (row) => `${row.realm}/${row.target === "realm" ? 0 : row.u}`;

// Groups by realm and u-Bahn ({key, realm, u, rows, top}), newest first by
// the largest `last_seq` of their rows; rows keep the result's order.
export function groupRows(rows, kind = "") {
  const groups = [];
  const byKey = new Map();
  for (const row of rows) {
    if (kind !== "" && row.kind !== kind) continue;
    const key = groupKeyOf(row);
    let g = byKey.get(key);
    if (g === undefined) {
      g = { key, realm: row.realm, u: row.target === "realm" ? 0 : row.u, rows: [], top: -Infinity };
      byKey.set(key, g);
      groups.push(g);
    }
    g.rows.push(row);
    if (row.last_seq > g.top) g.top = row.last_seq;
  }
  return groups.sort((a, b) => b.top - a.top);
}

// "R1 · Book", "R1 u2 · Chapter", or without the name when it is unknown.
export function groupLabel(group, realmNames, ubahnNames) {
  if (group.u === 0) {
    const name = realmNames.get(group.realm);
    return blank(name) ? `R${group.realm}` : `R${group.realm} · ${name}`;
  }
  const name = ubahnNames.get(group.realm)?.get(group.u);
  const head = `R${group.realm} u${group.u}`;
  return blank(name) ? head : `${head} · ${name}`;
}

export const versionOf = (v) => (Number(v) % START_V) + 1;

export function rowTitle(row, realmNames, t = translate) {
  if (!blank(row.title)) return row.title;
  if (row.target === "realm") {
    const name = realmNames.get(row.realm);
    return blank(name) ? `R${row.realm}` : name;
  }
  if (row.target === "ubahn") return t("diff.ubahn.noName", { u: row.u });
  return t(row.kind === "deleted" ? "diff.cell.deletedTitle" : "diff.cell.empty");
}

// The place line as parts to join with " · ": texts, and the lane as
// {lane} to show as a badge.
export function placeParts(row, t = translate) {
  const kind = KINDS.includes(row.kind) && row.kind !== "" ? row.kind : "changed";
  if (row.target === "realm") return [`R${row.realm}`, t("diff.realm." + kind)];
  if (row.target === "ubahn") return [`R${row.realm}`, `u${row.u}`, t("diff.ubahn." + kind)];
  const n = versionOf(row.v);
  const anchor = t("ol.anchor", { k: row.anchor }) + (n > 1 ? ` V${n}` : "");
  return [`R${row.realm}`, `u${row.u}`, anchor, { lane: row.lane }, t("diff.cell." + kind)];
}

const ICONS = {
  cell: { new: "docNew", changed: "docChanged", deleted: "docDeleted" },
  ubahn: { new: "ubahnNew", changed: "ubahnChanged", deleted: "ubahnDeleted" },
  realm: { new: "realmNew", changed: "realmChanged", deleted: "realmDeleted" },
};

export function iconOf(row) {
  const byKind = ICONS[row.target] ?? ICONS.cell;
  return byKind[row.kind] ?? byKind.changed;
}

// Only a cell that still exists has a text to show.
export const expandable = (row) => row.target === "cell" && row.kind !== "deleted";

const timeFormats = new Map();

function timeFormat(locale, withDay) {
  const id = locale + (withDay ? "|day" : "");
  let f = timeFormats.get(id);
  if (f === undefined) {
    const options = withDay
      ? { day: "2-digit", month: "2-digit", year: "2-digit", hour: "2-digit", minute: "2-digit" }
      : { hour: "2-digit", minute: "2-digit" };
    f = new Intl.DateTimeFormat(locale, options);
    timeFormats.set(id, f);
  }
  return f;
}

// Hours and minutes for today, else the date with a two-digit year too.
export function timeText(ms, now, locale = currentLocale()) {
  if (!Number.isFinite(ms)) return "";
  const sameDay = localDate(ms) === localDate(now);
  return timeFormat(locale, !sameDay).format(new Date(ms));
}

export function whoText(row) {
  const parts = [];
  const users = Array.isArray(row.users) ? row.users.filter((u) => typeof u === "string" && u !== "") : [];
  if (users.length > 0) parts.push(users.join(", "));
  if (row.count > 1) parts.push(plural("diff.count", row.count));
  return parts.join(" · ");
}

// `total`: the window's rows; `shown`: those the kind filter leaves.
export function countLine(total, shown, result, t = translate) {
  const parts = [shown === total ? plural("diff.changes", total) : t("diff.rowsOf", { n: formatInt(shown), total: formatInt(total) })];
  if (result && Number.isSafeInteger(result.from_seq) && result.from_seq > 0) {
    parts.push(t("diff.seqRange", { from: formatInt(result.from_seq), to: formatInt(result.to_seq ?? 0) }));
  }
  return parts.join(" · ");
}

export function noteLine(result, period, seen, t = translate) {
  const parts = [];
  if (result?.offline === true) parts.push(t("diff.offline"));
  if (result?.truncated === true) parts.push(t("diff.truncated"));
  if (period === "seen" && seen === null) parts.push(t("diff.period.seenFirst"));
  return parts.join(" ");
}

// ---- the cell text ----

// The first CUT_CHARS characters (code points) and " …" when the text is
// longer; `length` is then the full length, else null.
export function cutText(text) {
  let count = 0;
  let at = -1;
  let i = 0;
  for (const ch of text) {
    if (count === CUT_CHARS) at = i;
    count++;
    i += ch.length;
  }
  return at < 0 ? { text, length: null } : { text: text.slice(0, at) + " …", length: count };
}

// The text `cell_load` gives for display: the local draft's, else the
// stored one; null for a blank text.
export function cellText(view) {
  if (!view || typeof view !== "object") return null;
  const local = view.local && typeof view.local === "object" && typeof view.local.text === "string" ? view.local.text : null;
  const text = local ?? (typeof view.text === "string" ? view.text : "");
  return text.trim() === "" ? null : text;
}

// ---- opening and moving ----

// What a workspace window is sent to show the row's place.
export function openHit(row) {
  if (row.target === "cell") return { realm: row.realm, u: row.u, v: row.v, lane: row.lane, kind: "text", marks: [] };
  const u = row.target === "realm" ? 1 : row.u;
  return { realm: row.realm, u, v: START_V, lane: "NL", kind: "name", marks: [] };
}

export const rowIdentity = (row) => `${row.target}|${row.realm}|${row.u}|${row.v}|${row.lane}`;

// The index one step from `index` (−1 = none) over `n` rows: from none to
// the first or, backwards, the last; null when there is nowhere to go.
export function stepIndex(n, index, dir) {
  if (n === 0) return null;
  if (index < 0) return dir > 0 ? 0 : n - 1;
  const next = index + dir;
  return next < 0 || next >= n ? null : next;
}

// Position text and the enabled states of previous and next.
export function position(n, index) {
  return {
    text: index < 0 ? "–" : `${formatInt(index + 1)}/${formatInt(n)}`,
    prev: index > 0,
    next: n > 0 && index < n - 1,
  };
}
