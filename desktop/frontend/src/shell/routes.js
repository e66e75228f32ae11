// What a window shows, decided by the fragment of its URL, and the windows
// the front end opens: their labels, fragments, sizes and titles.

import { windowThemeOption } from "../core/settings.js";
import { createWindow } from "../core/shell.js";
import { translate } from "../texts/texts.js";

// Sizes in logical pixels of every window the front end opens; the main
// window's come from the program's own configuration.
const SIZES = Object.freeze({
  ws: [1280, 860, 640, 400],
  pane: [760, 820, 320, 240],
  search: [600, 760, 380, 320],
  snapshot: [1100, 820, 640, 360],
  diff: [640, 780, 400, 320],
  compare: [760, 820, 480, 360],
  attach: [620, 640, 380, 300],
  mdhelp: [820, 820, 380, 320],
  tastenkuerzel: [760, 820, 380, 320],
  eula: [760, 860, 420, 360],
  drittlizenzen: [820, 860, 420, 360],
});

// {width, height, minWidth, minHeight} of a window by its label.
export function windowSize(label) {
  const key = String(label).startsWith("ws-") ? "ws" : String(label).startsWith("pane-") ? "pane" : label;
  const s = Object.hasOwn(SIZES, key) ? SIZES[key] : null;
  if (!s) return null;
  return { width: s[0], height: s[1], minWidth: s[2], minHeight: s[3] };
}

const NUM = "(\\d{1,19})";
const PANE = new RegExp(`^#pane/(NL|NR)/${NUM}/${NUM}/${NUM}(?:/([A-Za-z0-9_-]+))?$`);
const WS = new RegExp(`^#ws/${NUM}(?:/${NUM}/${NUM}/${NUM})?$`);
const COMPARE = new RegExp(`^#vergleich(?:/${NUM}/${NUM})?$`);

// Windows reached by their fragment alone.
const PLAIN = Object.freeze({
  "#snapshot": "snapshot",
  "#search": "search",
  "#diff": "diff",
  "#anhaenge": "attach",
  "#md-hilfe": "mdhelp",
  "#tastenkuerzel": "shortcuts",
  "#eula": "eula",
  "#drittlizenzen": "thirdParty",
});

const num = (text) => Number(text);

// The route of a fragment ("" or "#..."), first match:
//   {kind: "pane", side, addr: {realm, u, v}, owner}
//   {kind: "ws", n, addr: {realm, u, v} or null}
//   {kind: "snapshot" | "search" | "diff" | "attach" | "mdhelp" | "shortcuts" | "eula" | "thirdParty"}
//   {kind: "compare", ubahn: {realm, u} or null}
//   {kind: "main"} for anything else.
export function routeOf(hash) {
  const h = typeof hash === "string" ? hash : "";
  let m = PANE.exec(h);
  if (m) {
    return { kind: "pane", side: m[1], addr: { realm: num(m[2]), u: num(m[3]), v: num(m[4]) }, owner: m[5] ?? "main" };
  }
  m = WS.exec(h);
  if (m) {
    const addr = m[2] === undefined ? null : { realm: num(m[2]), u: num(m[3]), v: num(m[4]) };
    return { kind: "ws", n: num(m[1]), addr };
  }
  if (Object.hasOwn(PLAIN, h)) return { kind: PLAIN[h] };
  m = COMPARE.exec(h);
  if (m) return { kind: "compare", ubahn: m[1] === undefined ? null : { realm: num(m[1]), u: num(m[2]) } };
  return { kind: "main" };
}

const TITLES = Object.freeze({
  "#snapshot": "snap.title",
  "#search": "search.title",
  "#diff": "diff.title",
  "#anhaenge": "attach.title",
  "#md-hilfe": "md.help.title",
  "#tastenkuerzel": "keys.title",
  "#eula": "eula.title",
  "#drittlizenzen": "thirdParty.title",
});

// The name part of a secondary window's title, or null for the main window.
export function windowName(hash, t = translate) {
  const h = typeof hash === "string" ? hash : "";
  let m = /^#pane\/(NL|NR)\//.exec(h);
  if (m) return t("ws.window.pane", { side: m[1], name: t("pane." + m[1]) });
  m = /^#ws\/(\d+)(?:\/|$)/.exec(h);
  if (m) return t("ws.window", { n: m[1] });
  if (h.startsWith("#vergleich")) return t("cmp.title");
  if (Object.hasOwn(TITLES, h)) return t(TITLES[h]);
  return null;
}

// The title of the window with that fragment, or null: a window without one
// keeps "Orvalin" and counts as the main window.
export function windowTitle(hash, t = translate) {
  const name = windowName(hash, t);
  return name === null ? null : t("window.title", { name });
}

// Opens the window `label` on index.html + `fragment` with its title, size
// and the current theme; one that is open already is focused instead.
export function openRoutedWindow(label, fragment) {
  const title = windowTitle(fragment);
  return createWindow(label, {
    url: "index.html" + fragment,
    ...(title === null ? {} : { title }),
    ...windowSize(label),
    ...windowThemeOption(),
  });
}
