// The users view's rules, free of the page: the access class of an account,
// the grant lines of a grants panel and how a check mark changes one, the
// changes a save sends, the whole numbers of the number fields, and the
// hint under the account type.

const list = (value) => (Array.isArray(value) ? value : []);
const AUTOMATED = new Set(["ai", "automation"]);

export const isAutomated = (kind) => AUTOMATED.has(kind);

// "admin", "grants" or "human": only "grants" has a usable grants button.
// An administrator of any kind is "admin": grants mean nothing to one, and
// a human administrator has no "sees all realms" box to point to.
export function accessClass(row) {
  if (row.role === "admin") return "admin";
  if (isAutomated(row.kind)) return "grants";
  return row.restricted === true ? "grants" : "human";
}

// Only a human non-administrator can be limited to granted realms.
export const hasSeesAll = (row) => row.kind === "human" && row.role !== "admin";

// What a settings field sends: a whole number ≥ 0; anything that is not a
// finite number counts as 0, fractions are rounded.
export function wholeNumber(text) {
  const s = String(text ?? "").trim();
  const n = s === "" ? 0 : Math.round(Number(s));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// A grant as the panel counts it: write includes read.
function normalised(grants) {
  const byRealm = new Map();
  for (const g of list(grants)) {
    if (!g || !(g.read || g.write)) continue;
    byRealm.set(Number(g.realm), { realm: Number(g.realm), read: true, write: g.write === true });
  }
  return byRealm;
}

// The panel's lines {realm, name, known, read, write} from the realm rows
// and the account's grants, by realm number. Only the server's content
// realms are listed; a grant on any other realm gets a line without a name.
export function grantLines(realms, grants) {
  const granted = normalised(grants);
  const lines = [];
  const listed = new Set();
  for (const r of list(realms)) {
    if (!r || r.place !== "server" || r.system) continue;
    const realm = Number(r.realm);
    if (listed.has(realm)) continue;
    listed.add(realm);
    const g = granted.get(realm);
    lines.push({ realm, name: String(r.name ?? ""), known: true, read: g ? g.read : false, write: g ? g.write : false });
  }
  for (const g of granted.values()) {
    if (!listed.has(g.realm)) lines.push({ realm: g.realm, name: "", known: false, read: g.read, write: g.write });
  }
  return lines.sort((a, b) => a.realm - b.realm);
}

// One check mark set to `on`: write takes read along, losing read loses
// write. Changes the line in place and returns it.
export function applyLine(line, which, on) {
  if (which === "write") {
    line.write = on;
    if (on) line.read = true;
  } else {
    line.read = on;
    if (!on) line.write = false;
  }
  return line;
}

// The column boxes: checked when there are lines and every one has the flag.
export function columnBoxes(lines) {
  const some = lines.length > 0;
  return { read: some && lines.every((l) => l.read), write: some && lines.every((l) => l.write) };
}

// The grant_set calls a save makes, {realm, read, write} by realm number:
// the lines that differ from the grants as loaded. Both false withdraws.
export function grantChanges(lines, before) {
  const loaded = normalised(before);
  const changes = [];
  for (const line of lines) {
    const read = line.read || line.write;
    const was = loaded.get(line.realm) ?? { read: false, write: false };
    if (read !== was.read || line.write !== was.write) changes.push({ realm: line.realm, read, write: line.write });
  }
  return changes.sort((a, b) => a.realm - b.realm);
}

// The hint under the account type: whether it shows, whether its warning
// shows and the warning's state ("on", "off" or "unknown"); headless is
// true, false or null when the server's switch could not be read.
export function kindHint(kind, headless) {
  const hint = isAutomated(kind);
  const state = headless === true ? "on" : headless === false ? "off" : "unknown";
  return { hint, warn: hint && headless !== true, state };
}

// Whether a realm cell's text passes the filter; an empty filter passes all.
export function passesFilter(text, filter) {
  const f = String(filter ?? "").trim().toLowerCase();
  return f === "" || String(text ?? "").toLowerCase().includes(f);
}
