// The search window's rules, free of the page: the saved options, the query
// that goes out, the workspace windows a hit can open in, the texts of the
// status line and of a hit's place, and the terms a result gives for
// marking. The term matching itself lives with the panes that mark text
// (editor/searchmarks.js); it is re-exported here for the window's users.

export { markSearchHits, searchHitRanges } from "../editor/searchmarks.js";

// The most hits asked for, and the pause after the last keystroke.
export const LIMIT = 300;
export const DEBOUNCE_MS = 180;

// A version number v holds the anchor above this and the version below it.
const ANCHOR_SPAN = 100000000;

export const LANES = Object.freeze(["", "NL", "NR"]);

// Saved options by name, under "orvalin.search." + name.
export const OPTION_DEFAULTS = Object.freeze({ query: "", lane: "", pin: true, here: false, old: false });

const VALID = {
  query: (v) => typeof v === "string",
  lane: (v) => LANES.includes(v),
  pin: (v) => typeof v === "boolean",
  here: (v) => typeof v === "boolean",
  old: (v) => typeof v === "boolean",
};

export const optionKey = (name) => "orvalin.search." + name;

// The options as `read(key, fallback)` gives them; anything missing,
// unreadable or of the wrong shape is the default.
export function readOptions(read) {
  const out = {};
  for (const [name, fallback] of Object.entries(OPTION_DEFAULTS)) {
    let v;
    try {
      v = read(optionKey(name), fallback);
    } catch {
      v = fallback;
    }
    out[name] = VALID[name](v) ? v : fallback;
  }
  return out;
}

// The query sent for the field's text, or "" when nothing is to be sent:
// the trimmed text, then the lane, older versions and the realm of the
// current position (only while there is one).
export function composeQuery(text, { lane = "", old = false, here = false, pos = null } = {}) {
  const q = String(text ?? "").trim();
  if (q === "") return "";
  const parts = [q];
  if (lane === "NL" || lane === "NR") parts.push("side:" + lane);
  if (old) parts.push("old:yes");
  if (here && pos && Number.isSafeInteger(pos.realm)) parts.push("realm:" + pos.realm);
  return parts.join(" ");
}

const WS = /^ws-(\d+)$/;

export const isWorkspaceLabel = (label) => label === "main" || (typeof label === "string" && WS.test(label));

// The open windows a hit can go to: "main" first, then "ws-N" by number.
export function workspaceLabels(labels) {
  const ws = [];
  let main = false;
  for (const l of Array.isArray(labels) ? labels : []) {
    if (l === "main") main = true;
    else if (isWorkspaceLabel(l)) ws.push(l);
  }
  const n = (l) => Number(WS.exec(l)[1]);
  ws.sort((a, b) => n(a) - n(b) || (a < b ? -1 : a > b ? 1 : 0));
  return [...(main ? ["main"] : []), ...new Set(ws)];
}

// The name of a workspace window in the target list.
export function windowText(label, t) {
  const m = WS.exec(label);
  return m ? t("ws.window", { n: m[1] }) : t("search.target.main");
}

// The target and last focused window once the open windows are known: a
// target that has gone is "auto" again, a last focused window that has gone
// is "main".
export function settleTargets({ target, lastFocused }, open) {
  return {
    target: target !== "auto" && !open.includes(target) ? "auto" : target,
    lastFocused: open.includes(lastFocused) ? lastFocused : "main",
  };
}

// The select's options: "auto" naming the last focused window, then one per
// open workspace window.
export function targetOptions(open, lastFocused, t) {
  return [
    { value: "auto", text: t("search.target.auto", { name: windowText(lastFocused, t) }) },
    ...open.map((label) => ({ value: label, text: windowText(label, t) })),
  ];
}

// The window a hit opens in.
export const targetWindow = (target, lastFocused) => (target === "auto" ? lastFocused : target);

// The terms to mark: the result's terms, or its marks taken as parts.
export function resultTerms(result) {
  if (result && Array.isArray(result.terms)) {
    return result.terms
      .filter((x) => x && typeof x.text === "string")
      .map((x) => ({ text: x.text, kind: typeof x.kind === "string" ? x.kind : "word" }));
  }
  if (result && Array.isArray(result.marks)) {
    return result.marks.filter((m) => typeof m === "string").map((text) => ({ text, kind: "part" }));
  }
  return [];
}

const count = (x) => (Number.isFinite(Number(x)) ? Number(x) : 0);

// The status line of a result with `shown` hits. `fmt` gives formatMs and
// formatFixed; `plural` the catalogue's plural.
export function statusText(result, shown, { t, plural, formatMs, formatFixed }) {
  const total = count(result?.total);
  const n =
    total > shown
      ? // Plain numbers: the catalogue's count groups digits, this one does not.
        t("search.countMore", { n: String(shown), total: String(total) })
      : plural("search.count", total);
  const status = t("search.status", { count: n, ms: formatMs(count(result?.ms)) });
  const built = result?.built;
  if (!built || typeof built !== "object") return status;
  const b = plural("search.built", count(built.docs), { s: formatFixed(count(built.ms) / 1000, 1) });
  return t("search.status.built", { status, built: b });
}

// The selected hit's number and the hit count, or "–".
export function positionText(selected, n) {
  return selected >= 0 && selected < n ? `${selected + 1} / ${n}` : "–";
}

export const anchorOf = (v) => Math.floor(Number(v) / ANCHOR_SPAN);
export const versionOf = (v) => (Number(v) % ANCHOR_SPAN) + 1;

// A hit's place line as pieces: {text} runs and {badge, cls} badges.
export function placePieces(hit, t) {
  const realm = typeof hit.realm_name === "string" && hit.realm_name !== "" ? hit.realm_name : "R" + hit.realm;
  let head = `${realm} · U${hit.u}`;
  if (typeof hit.u_name === "string" && hit.u_name !== "") head += " – " + hit.u_name;
  if (hit.kind === "name") return [{ text: head + " · " }, { badge: t("search.kind.name"), cls: "badge-name" }];
  let text = head + " · " + t("ol.anchor", { k: anchorOf(hit.v) });
  if (typeof hit.title === "string" && hit.title !== "") text += " – " + hit.title;
  text += " · " + t("ws.version.short", { n: versionOf(hit.v) });
  const out = [{ text }];
  if (hit.lane === "NL" || hit.lane === "NR") out.push({ badge: hit.lane, cls: "lane-" + hit.lane });
  if (hit.current === false) out.push({ badge: t("search.oldBadge"), cls: "badge-old" });
  if (hit.local === true) out.push({ badge: t("search.local"), cls: "badge-accent" });
  return out;
}

// The snippet's pieces as [text, marked]; anything else is dropped.
export function snippetPieces(snippet) {
  const out = [];
  for (const p of Array.isArray(snippet) ? snippet : []) {
    if (Array.isArray(p) && typeof p[0] === "string") out.push([p[0], p[1] === true]);
  }
  return out;
}

// What "orvalin:search-open" carries for a hit.
export function openPayload(hit, terms) {
  return { realm: hit.realm, u: hit.u, v: hit.v, lane: hit.lane, kind: hit.kind, marks: terms };
}
