// The comparison window's rules: the two sides and what is sent for them,
// the u-Bahn a side settles on, the summary's counts, where a double click
// goes, and which unchanged lines of a line diff stay as context.

const whole = (n) => Number.isSafeInteger(n) && n >= 1;
const blank = (s) => typeof s !== "string" || s.trim() === "";
const listOf = (x) => (Array.isArray(x) ? x : []);

// Lines of context kept on each side of a change.
export const CONTEXT = 3;

// A side keeps both choices, so switching its kind back and forth loses
// neither: `realm`, `u` and the store's `ubahns` for kind "ubahn"; `path`,
// the package's `ulist` and its chosen `pu` for kind "package".
export function storeSide(realm = 0, u = 0) {
  return { kind: "ubahn", realm, u, ubahns: [], path: "", ulist: [], pu: 0 };
}

// The u a side's list settles on: the wanted one when listed, else the
// right side's last of several, else the first, else 0.
export function pickU(list, u, right) {
  const us = listOf(list).map((x) => x?.u).filter(whole);
  if (us.includes(u)) return u;
  if (us.length === 0) return 0;
  return right && us.length > 1 ? us[us.length - 1] : us[0];
}

// Whether a side names something to compare.
export function sideReady(side) {
  if (side.kind === "package") return !blank(side.path);
  return whole(side.realm) && whole(side.u);
}

export function sideArg(side) {
  if (side.kind === "package") return { kind: "package", path: side.path, u: side.pu };
  return { kind: "ubahn", realm: side.realm, u: side.u };
}

// Both sides exchanged whole: kind, store choice and package choice.
export const swapped = ({ left, right }) => ({ left: right, right: left });

// The package's u-Bahn select shows only when there is a choice.
export const showsPackageList = (side) => side.kind === "package" && side.ulist.length >= 2;

// The counts of the summary line, or null when there is nothing to tell
// but the equal entries.
export function summaryCounts(result) {
  const entries = listOf(result?.entries);
  const attachments = listOf(result?.attachments);
  const count = (status) => entries.filter((e) => e?.status === status).length;
  const same = Number(result?.same) || 0;
  if (entries.length === 0 && attachments.length === 0) return null;
  return {
    n: entries.length,
    new: count("new"),
    missing: count("missing"),
    changed: count("changed"),
    same,
    att: attachments.length,
  };
}

// {realm, u} of the side a double click opens, or null: the right side
// unless the entry is missing there, else the left unless it is new there;
// package sides cannot be opened.
export function openPlace(entry, left, right) {
  if (right.kind === "ubahn" && entry.status !== "missing") return { realm: right.realm, u: right.u };
  if (left.kind === "ubahn" && entry.status !== "new") return { realm: left.realm, u: left.u };
  return null;
}

// The line's kind: add, del or same; its sign as shown.
export const lineKind = (op) => (op === "+" ? "add" : op === "-" ? "del" : "same");
export const lineSign = (op) => (op === "+" ? "+" : op === "-" ? "−" : "");

// The lines to show: every changed line, and of each run of unchanged
// lines the CONTEXT lines after the change before it and the CONTEXT lines
// before the change after it (none at the text's start or end). A run that
// is longer than its kept lines plus one shows one gap item for the lines
// left out instead: {gap: n}. Other items are {line}.
export function withGaps(lines, context = CONTEXT) {
  const all = listOf(lines);
  const out = [];
  let i = 0;
  while (i < all.length) {
    if (lineKind(all[i]?.op) !== "same") {
      out.push({ line: all[i] });
      i++;
      continue;
    }
    let end = i;
    while (end < all.length && lineKind(all[end]?.op) === "same") end++;
    const run = end - i;
    const head = i > 0 ? context : 0;
    const tail = end < all.length ? context : 0;
    if (run > head + tail + 1) {
      for (let k = i; k < i + head; k++) out.push({ line: all[k] });
      out.push({ gap: run - head - tail });
      for (let k = end - tail; k < end; k++) out.push({ line: all[k] });
    } else {
      for (let k = i; k < end; k++) out.push({ line: all[k] });
    }
    i = end;
  }
  return out;
}

// An attachment's size as shown: null where that side has none.
export const sizeText = (size, fmt) => (size === null || size === undefined ? "–" : fmt(size));
