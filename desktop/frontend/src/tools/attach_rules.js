// The attachments window's rules: which workspace window it follows, the
// current anchor, the older and duplicate markers, the anchor filter, the
// icons, and the messages an attach run ends with. Nothing here touches the
// page or the program.

import { formatDateTime } from "../core/format.js";
import { errorMessage } from "../core/errors.js";
import { plural, translate } from "../texts/texts.js";

// The first anchor's v; below it lie the u-Bahn's head cells.
export const ANCHOR_V = 100000000;

const isId = (n) => Number.isSafeInteger(n) && n >= 0;
const list = (value) => (Array.isArray(value) ? value : []);

// {realm, u, v} of an announcement, or null when it is none.
export function plainPos(p) {
  if (!p || typeof p !== "object") return null;
  if (!isId(p.realm) || !isId(p.u) || !isId(p.v) || p.realm < 1 || p.u < 1) return null;
  return { realm: p.realm, u: p.u, v: p.v };
}

export function samePos(a, b) {
  if (a === null || b === null) return a === b;
  return a.realm === b.realm && a.u === b.u && a.v === b.v;
}

// The anchor number k of a position, or null at the u-Bahn's head.
export function currentAnchor(pos) {
  if (!pos || !(pos.v >= ANCHOR_V)) return null;
  return Math.floor(pos.v / ANCHOR_V);
}

// The workspace windows' positions by label and the one focused last; the
// current position is that window's.
export class Follower {
  positions = new Map();
  focused = "main";

  // An `orvalin:pos` announcement; one naming no window is the main one's.
  // True when it was one.
  notePos(payload) {
    const pos = plainPos(payload);
    if (pos === null) return false;
    const win = typeof payload.win === "string" && payload.win !== "" ? payload.win : "main";
    this.positions.set(win, pos);
    return true;
  }

  // An `orvalin:ws-focus` announcement.
  noteFocus(payload) {
    if (!payload || typeof payload.label !== "string" || payload.label === "") return false;
    this.focused = payload.label;
    return true;
  }

  current() {
    return this.positions.get(this.focused) ?? null;
  }
}

// The key two names count as the same under: trimmed, in lower case.
export const nameKey = (name) => String(name ?? "").trim().toLowerCase();

const anchorOf = (item) => (isId(item.anchor) ? item.anchor : 0);

// Map id → "older" | "duplicate" over all items of a u-Bahn: older when the
// content differs from the newest item of the same name (the largest id);
// duplicate when an item with the newest content has the same name, content
// and anchor as one with a smaller id.
export function markers(items) {
  const sorted = list(items)
    .filter((i) => i && isId(i.id))
    .sort((a, b) => a.id - b.id);
  const newest = new Map();
  for (const item of sorted) newest.set(nameKey(item.name), item);
  const marks = new Map();
  const seen = new Set();
  for (const item of sorted) {
    const key = nameKey(item.name);
    if (item.sha256 !== newest.get(key).sha256) {
      marks.set(item.id, "older");
      continue;
    }
    const same = JSON.stringify([key, item.sha256, anchorOf(item)]);
    if (seen.has(same)) marks.set(item.id, "duplicate");
    else seen.add(same);
  }
  return marks;
}

// The rows left with "this anchor only": those bound to `anchor`; without
// the filter or without a current anchor, all.
export function filterRows(rows, onlyAnchor, anchor) {
  if (!onlyAnchor || anchor === null) return list(rows);
  return list(rows).filter((r) => r && anchorOf(r) === anchor);
}

const ICONS = [
  ["🖼", ["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"]],
  ["📕", ["pdf"]],
  ["📄", ["doc", "docx", "odt", "rtf", "pages"]],
  ["📊", ["xls", "xlsx", "ods", "csv", "numbers"]],
  ["🗜", ["zip", "gz", "7z", "tar"]],
];

// The icon by the name's last extension.
export function iconFor(name) {
  const text = String(name ?? "");
  const dot = text.lastIndexOf(".");
  if (dot < 0) return "📎";
  const ext = text.slice(dot + 1).toLowerCase();
  for (const [icon, exts] of ICONS) if (exts.includes(ext)) return icon;
  return "📎";
}

// "Books · U3 – Draft · Anchor 2": the realm's name or R and its number,
// the u-Bahn with its short name, and the current anchor.
export function positionText({ pos, realmName = "", short = "" }, t = translate) {
  if (!pos) return "";
  const realm = String(realmName ?? "").trim() !== "" ? realmName : "R" + pos.realm;
  let text = realm + " · U" + pos.u;
  if (String(short ?? "").trim() !== "") text += " – " + short;
  const k = currentAnchor(pos);
  if (k !== null) text += " · " + t("ol.anchor", { k });
  return text;
}

// The name of realm `realm` in a `realms` answer, or "".
export function realmName(rows, realm) {
  const row = list(rows).find((r) => r && r.realm === realm && !r.shadowed);
  return row && typeof row.name === "string" ? row.name : "";
}

// The short name of u-Bahn `u` in an `ubahns` answer, or "".
export function ubahnShort(rows, u) {
  const row = list(rows).find((r) => r && r.u === u);
  return row && typeof row.short === "string" ? row.short : "";
}

// The meta line of an attached item.
export function itemMeta(item, formatBytes, t = translate) {
  const parts = [formatBytes(item.size ?? 0), formatDateTime(item.ts_ms ?? 0), String(item.user ?? "")];
  if (anchorOf(item) > 0) parts.push(t("ol.anchor", { k: item.anchor }));
  parts.push(t(item.local === true ? "attach.local" : "attach.remote"));
  return parts.join(" · ");
}

const count = (n) => (Number.isSafeInteger(n) && n > 0 ? n : 0);

// The toasts that end an attach run, counting the reports of both calls:
// [{text, kind, ms}] in the order they are shown, and whether anything was
// added or queued.
export function addOutcome(reports, t = translate, p = plural) {
  let added = 0;
  let queued = 0;
  const existing = [];
  const errors = [];
  for (const r of list(reports)) {
    if (!r || typeof r !== "object") continue;
    added += count(r.added);
    queued += count(r.queued);
    existing.push(...list(r.existing));
    errors.push(...list(r.errors));
  }
  const toasts = [];
  if (added > 0) toasts.push({ text: p("attach.added", added), kind: "ok", ms: 4000 });
  if (queued > 0) toasts.push({ text: p("attach.queued", queued), kind: "info", ms: 8000 });
  for (const e of existing) {
    const name = String(e?.name ?? "");
    const text =
      Number.isFinite(e?.ts_ms) && e.ts_ms > 0
        ? t("attach.existing", { name, date: formatDateTime(e.ts_ms) })
        : t("attach.existingPending", { name });
    toasts.push({ text, kind: "info", ms: 8000 });
  }
  for (const e of errors) {
    toasts.push({ text: t("attach.err.item", { name: String(e?.name ?? ""), why: errorMessage(e?.error) }), kind: "error", ms: 10000 });
  }
  return { toasts, changed: added + queued > 0 };
}

// The paths of a dropped or chosen set of files: texts only, none empty.
export function pathsOf(value) {
  const all = typeof value === "string" ? [value] : list(value);
  return all.filter((p) => typeof p === "string" && p !== "");
}
