// Extra workspace windows and detached pane windows: their labels and
// fragments, opening them, and the event protocol between a workspace (the
// owner) and the pane windows it detached.
//
// A workspace hands these functions its owner object `ws`: {label,
// position(), navState() → {pos, groups, old, snap}, detached {NL, NR},
// go(addr), step(dir), chooseAnchor(k), chooseVersion(v), newAnchor(),
// newVersion(text?), created(v, pending, version), setDetached(side, on)}.
//
// Events to a window that has gone are lost; nothing waits for them.

import { addUnsavedCheck, updateSession } from "../app.js";
import { api } from "../core/api.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { keyCombo, keyCommand, withKeys } from "../core/keys.js";
import { readLocalJson, setSettingsPersistence } from "../core/settings.js";
import {
  allWindows,
  currentWindow,
  emitTo,
  listen,
  closeWindowsAndWait,
  onCloseRequested,
  windowByLabel,
  windowLabel,
} from "../core/shell.js";
import { toast } from "../core/toast.js";
import { openRoutedWindow } from "../shell/routes.js";
import { translate } from "../texts/texts.js";
import { icon } from "./icons.js";
import { START_V, groupOf, groupTitle, oldVersion, stepTarget, validAddr, versionOf, whole } from "./navigation.js";

export { validAddr };
import { EditorPane, emitChanged, hasUnsavedChanges, isOwnChange, setDirtyProbe } from "./pane.js";
import { copyAddress, createWorkspaceView } from "./workspace.js";

export const SIDES = Object.freeze(["NL", "NR"]);

const isSide = (s) => s === "NL" || s === "NR";

// A position every command accepts: three whole numbers from 1.

export function sameAddr(a, b) {
  if (!validAddr(a) || !validAddr(b)) return false;
  return a.realm === b.realm && a.u === b.u && a.v === b.v;
}

// The smallest n from 2 that no open window "ws-<n>" uses.
export function nextWindowNumber(labels) {
  const used = new Set();
  for (const l of labels) {
    const m = /^ws-(\d+)$/.exec(String(l));
    if (m) used.add(Number(m[1]));
  }
  let n = 2;
  while (used.has(n)) n++;
  return n;
}

export function wsFragment(n, addr) {
  return "#ws/" + n + (validAddr(addr) ? `/${addr.realm}/${addr.u}/${addr.v}` : "");
}

// Without a position the pane window starts empty: realm 0 is no address.
export function paneFragment(side, addr, owner) {
  const a = validAddr(addr) ? addr : { realm: 0, u: 0, v: 0 };
  return `#pane/${side}/${a.realm}/${a.u}/${a.v}/${owner}`;
}

export function paneWindowLabel(owner, side) {
  return `pane-${owner}-${side}`;
}

function jsonText(err) {
  try {
    const s = JSON.stringify(err);
    return typeof s === "string" ? s : String(err);
  } catch {
    return String(err);
  }
}

function windowError(err) {
  toast(translate("common.windowError", { msg: jsonText(err) }), "error");
}

// Labels handed out whose windows the shell may not list yet.
const opening = new Set();

// Opens an extra workspace window at `addr` (none: the workspace's own
// choice) and returns its label once it is chosen; the window itself comes
// later, and a failure to create it shows a toast.
export async function openWorkspaceWindow(addr = null) {
  let labels = [];
  try {
    labels = (await allWindows()).map((w) => w.label);
  } catch (e) {
    windowError(e);
    return null;
  }
  const n = nextWindowNumber([...labels, ...opening]);
  const label = "ws-" + n;
  opening.add(label);
  openRoutedWindow(label, wsFragment(n, addr))
    .catch(windowError)
    .finally(() => opening.delete(label));
  return label;
}

async function send(label, event, payload) {
  try {
    await emitTo(label, event, payload);
  } catch {
    // the window has gone
  }
}

// ---- the owner's side ----

// The navigation state to every detached pane window of the owner.
export async function sendNav(ws) {
  const state = ws.navState();
  await Promise.all(SIDES.filter((s) => ws.detached[s]).map((s) => send(paneWindowLabel(ws.label, s), "orvalin:nav", state)));
}

export function sendAddress(ws, side, addr) {
  return send(paneWindowLabel(ws.label, side), "orvalin:address", validAddr(addr) ? addr : null);
}

// The detached NL starts a new anchor of {realm, u} and takes the focus.
export async function sendPaneNew(ws, target) {
  await send(paneWindowLabel(ws.label, "NL"), "orvalin:pane-new", { realm: target.realm, u: target.u });
  await focusPaneWindow(ws, "NL");
}

export function sendPaneVersion(ws) {
  return send(paneWindowLabel(ws.label, "NL"), "orvalin:pane-version", {});
}

export async function focusPaneWindow(ws, side) {
  try {
    const w = await windowByLabel(paneWindowLabel(ws.label, side));
    if (w) await w.setFocus();
  } catch {
    // gone meanwhile
  }
}

// Takes `side` into a window of its own at the owner's position; a window
// that exists already is focused instead.
export async function detachPane(ws, side) {
  if (!isSide(side)) return;
  const label = paneWindowLabel(ws.label, side);
  try {
    const w = await windowByLabel(label);
    if (w) {
      await w.setFocus();
      if (!ws.detached[side]) ws.setDetached(side, true);
      return;
    }
  } catch {
    // asked again by creating it
  }
  try {
    await openRoutedWindow(label, paneFragment(side, ws.position(), ws.label));
  } catch (e) {
    windowError(e);
    return;
  }
  ws.setDetached(side, true);
}

// Asks the pane window of `side` to close; it asks its own leave question
// and reports back with orvalin:pane-closed. A window that has gone already
// is re-attached at once.
export async function closePaneWindow(ws, side) {
  if (!isSide(side)) return;
  let w = null;
  try {
    w = await windowByLabel(paneWindowLabel(ws.label, side));
  } catch {
    w = null;
  }
  if (w) {
    try {
      await w.close();
      return;
    } catch {
      // gone meanwhile
    }
  }
  if (ws.detached[side]) ws.setDetached(side, false);
}

// Closes the owner's pane windows and waits until they have gone (each may
// first ask its leave question).
export async function closeOwnPaneWindows(ws) {
  await closeWindowsAndWait(SIDES.map((s) => paneWindowLabel(ws.label, s)));
}

let removeOwner = null;

async function focusSelf() {
  try {
    await (await currentWindow()).setFocus();
  } catch {
    // another window keeps the focus
  }
}

async function onPaneCmd(ws, c) {
  if (!c || typeof c !== "object") return;
  switch (c.cmd) {
    case "go":
      if (validAddr(c.p)) await ws.go(c.p);
      return;
    case "step":
      if (c.dir === 1 || c.dir === -1) await ws.step(c.dir);
      return;
    case "anchor":
      if (whole(c.k)) await ws.chooseAnchor(c.k);
      return;
    case "version":
      if (whole(c.v)) await ws.chooseVersion(c.v);
      return;
    case "newAnchor":
      await ws.newAnchor();
      if (!ws.detached.NL) await focusSelf();
      return;
    case "newVersion":
      await ws.newVersion();
      return;
    default:
  }
}

// The owner's handlers of its pane windows' events; those of a previous
// mount are removed first. Returns the function that removes them.
export function installOwnerProtocol(ws) {
  if (removeOwner) removeOwner();
  const stops = [
    listen("orvalin:pane-cmd", (c) => onPaneCmd(ws, c)),
    listen("orvalin:pane-closed", (p) => {
      if (p && isSide(p.side) && ws.detached[p.side]) ws.setDetached(p.side, false);
    }),
    listen("orvalin:pane-created", (p) => {
      if (p && whole(p.v)) ws.created(p.v, p.pending === true, p.version === true);
    }),
    listen("orvalin:nav-request", () => sendNav(ws)),
  ];
  const remove = () => {
    for (const stop of stops) stop();
    if (removeOwner === remove) removeOwner = null;
  };
  removeOwner = remove;
  return remove;
}

// ---- an extra workspace window ----

function lastKey(label) {
  return `orvalin.${label}.last`;
}

// A window started again (after a language change) reads its fragment
// anew; it should find where the window is now, not where it began.
function keepFragment(fragment) {
  try {
    globalThis.history.replaceState(null, "", fragment);
  } catch {
    // the page keeps its address
  }
}

// A window with a workspace of its own, at `addr` or where it was last.
// The program's session becomes this window's; null without one.
async function takeSession() {
  let info = null;
  try {
    info = (await api.sessionInfo()) ?? null;
  } catch {
    info = null;
  }
  updateSession(info);
  return info;
}

export async function startWorkspaceWindow(element, addr) {
  // Its settings changes stay in memory: the main window owns the file.
  setSettingsPersistence(false);
  await takeSession();
  const label = await windowLabel();
  const doc = element.ownerDocument;
  element.className = "app ws-window";
  const box = el(doc, "div", "view view-workspace");
  element.replaceChildren(box);
  const view = createWorkspaceView({ main: false });
  view.mount(box);
  // A language change reloads the window only without unsaved text.
  addUnsavedCheck(hasUnsavedChanges);
  listen("orvalin:changed", (change) => {
    if (isOwnChange(change)) return;
    Promise.resolve(view.serverChanged(change)).catch((e) => toast(errorMessage(e), "error", 10000));
  });
  listen("orvalin:goto", (a) => {
    if (validAddr(a)) view.openAddress({ realm: a.realm, u: a.u, v: a.v });
  });
  listen("orvalin:search-open", (hit) => view.openSearchHit(hit));
  const stored = readLocalJson(lastKey(label), null);
  const start = validAddr(addr) ? addr : validAddr(stored) ? { realm: stored.realm, u: stored.u, v: stored.v } : null;
  // From now on the window's last position counts.
  const n = /^ws-(\d+)$/.exec(String(label));
  if (n) keepFragment(wsFragment(Number(n[1]), null));
  if (start) await view.openAddress(start);
  else await view.activate();
  return view;
}

// ---- a detached pane window ----

function el(doc, tag, className, text) {
  return textElement(doc, tag, className, text);
}

function button(doc, className, iconName, title) {
  const b = el(doc, "button", className);
  b.type = "button";
  b.appendChild(icon(iconName, 16, doc));
  b.setAttribute("title", title);
  b.setAttribute("aria-label", title);
  return b;
}

function level(doc, className, labelKey) {
  const box = el(doc, "div", "lvl " + className);
  box.appendChild(el(doc, "span", "lvl-label", translate(labelKey)));
  return box;
}

// The anchor and version levels of the workspace's address bar.
function buildNav(doc) {
  const bar = el(doc, "div", "addressbar pane-nav");
  bar.hidden = true;
  const nav = bar.appendChild(el(doc, "div", "addr-nav"));
  const la = nav.appendChild(level(doc, "lvl-anchor", "ws.anchor"));
  const prev = la.appendChild(button(doc, "icon-btn prev", "left", withKeys(translate("ws.prev"), "anchorPrev")));
  const aSel = la.appendChild(el(doc, "select", "sel a-sel"));
  const next = la.appendChild(button(doc, "icon-btn next", "right", withKeys(translate("ws.next"), "anchorNext")));
  const newAnchor = la.appendChild(
    button(doc, "icon-btn new-anchor", "plus", withKeys(translate("ws.newAnchor.title"), "newAnchor")),
  );
  const lv = nav.appendChild(level(doc, "lvl-version", "ws.version"));
  const verPrev = lv.appendChild(button(doc, "icon-btn ver-prev", "up", withKeys(translate("ws.version.prev"), "versionPrev")));
  const verSel = lv.appendChild(el(doc, "select", "sel ver-sel"));
  const verOf = lv.appendChild(el(doc, "span", "ver-of"));
  const verNext = lv.appendChild(button(doc, "icon-btn ver-next", "down", withKeys(translate("ws.version.next"), "versionNext")));
  const newVersion = lv.appendChild(
    button(doc, "icon-btn new-version", "plus", withKeys(translate("ws.newVersion.title"), "newVersion")),
  );
  return { bar, prev, aSel, next, newAnchor, verOf, verPrev, verSel, verNext, newVersion };
}

const cut = (text, n) => ([...text].length > n ? [...text].slice(0, n).join("") : text);

// A select's title: its option's text, and the option's own title when
// that adds anything.
function selectTitle(sel) {
  const o = sel.options[sel.selectedIndex];
  if (!o) {
    sel.removeAttribute("title");
    return;
  }
  const extra = o.getAttribute("title") ?? "";
  sel.setAttribute("title", extra !== "" && extra !== o.textContent ? o.textContent + "\n" + extra : o.textContent);
}

// Fills the two selects from the groups for position v.
function fillNav(nav, groups, v, { readOnly = false } = {}) {
  const doc = nav.aSel.ownerDocument;
  nav.aSel.replaceChildren();
  for (const g of groups) {
    const title = groupTitle(g);
    let text = translate("ol.anchor", { k: g.k });
    if (title !== "") text += " – " + cut(title, 60);
    if (g.versions.some((r) => r.pending)) text += " (" + translate("pane.state.pending") + ")";
    const o = el(doc, "option", "", text);
    o.value = String(g.k);
    if (title !== "") o.setAttribute("title", cut(title, 400));
    nav.aSel.appendChild(o);
  }
  if (groups.length === 0) {
    const o = el(doc, "option", "", translate("ws.noAnchor"));
    o.value = "";
    nav.aSel.appendChild(o);
  }
  const group = v === null ? null : groupOf(groups, v);
  if (group) nav.aSel.value = String(group.k);
  else if (groups.length > 0) nav.aSel.selectedIndex = -1;
  selectTitle(nav.aSel);

  nav.verSel.replaceChildren();
  const versions = group ? group.versions : [];
  for (const r of versions) {
    const n = versionOf(r.v);
    const o = el(doc, "option", "", translate(r.pending ? "ws.version.optPending" : "ws.version.short", { n }));
    o.value = String(r.v);
    nav.verSel.appendChild(o);
  }
  const i = versions.findIndex((r) => r.v === v);
  nav.verSel.selectedIndex = i;
  selectTitle(nav.verSel);
  nav.verOf.textContent = versions.length > 0 ? translate("ws.version.of", { n: versionOf(versions[versions.length - 1].v) }) : "";
  nav.verPrev.disabled = i <= 0;
  nav.verNext.disabled = i < 0 || i >= versions.length - 1;
  nav.newVersion.disabled = readOnly || group === null || v === null || v < START_V;
  nav.newAnchor.disabled = readOnly;
}

// A group as the owner sends it: {k, versions: rows with v}.
const isGroup = (g) =>
  g !== null && typeof g === "object" && whole(g.k) && Array.isArray(g.versions) && g.versions.length > 0 &&
  g.versions.every((r) => r !== null && typeof r === "object" && whole(r.v));

const NAV_BUTTONS = Object.freeze({
  anchorPrev: "prev",
  anchorNext: "next",
  versionPrev: "verPrev",
  versionNext: "verNext",
  newAnchor: "newAnchor",
  newVersion: "newVersion",
});

// The window of a detached pane: the anchor and version levels over one
// editor pane that belongs to the workspace window `owner`.
export async function startPaneWindow(element, side, addr, owner) {
  const doc = element.ownerDocument;
  const info = await takeSession();
  const readOnly = info !== null && (info.mode === "mirror" || Boolean(info.archive));

  element.className = "app pane-window";
  const nav = buildNav(doc);
  const body = el(doc, "div", "pane-window-body");
  element.replaceChildren(nav.bar, body);

  let state = null; // the owner's last navigation state
  let echo = null; // the address this window moved to itself
  let closing = null;
  const toOwner = (event, payload) => send(owner, event, payload);

  const closeWindow = () => {
    if (closing) return closing;
    closing = (async () => {
      await pane.confirmLeave();
      await toOwner("orvalin:pane-closed", { side });
      try {
        await (await currentWindow()).destroy();
      } catch {
        // the shell has closed it already
      }
    })();
    return closing;
  };

  const newVersionFrom = async (text) => {
    const pos = pane.position;
    if (!validAddr(pos)) return;
    if (typeof text !== "string" || text.trim() === "") {
      toast(translate("pane.newAnchor.empty"), "error");
      return;
    }
    let r;
    try {
      r = await api.versionNew({ realm: pos.realm, u: pos.u, v: pos.v, lane: "NL" }, text);
    } catch (e) {
      toast(errorMessage(e), "error", 10000);
      return;
    }
    pane.markClean();
    emitChanged([{ realm: pos.realm, u: pos.u, v: r.v, lane: "NL" }]);
    await toOwner("orvalin:pane-created", { v: r.v, pending: r.pending === true, version: true });
  };

  const pane = new EditorPane(side, {
    detached: true,
    onReattach: () => closeWindow(),
    onChanged: () => {},
    onCreated: (v, pending) => toOwner("orvalin:pane-created", { v, pending: pending === true, version: false }),
    onAdoptOld: (text) => newVersionFrom(text),
  });
  body.appendChild(pane.el);
  const show = (a) => {
    keepFragment(paneFragment(side, a, owner));
    return pane.show(a);
  };
  setDirtyProbe(() => pane.isDirty);
  addUnsavedCheck(hasUnsavedChanges);

  const refresh = () => {
    if (state === null) return;
    nav.bar.hidden = state.snap === true;
    fillNav(nav, state.groups, state.pos ? state.pos.v : null, { readOnly });
  };

  const ownerAlive = async () => {
    try {
      return (await windowByLabel(owner)) !== null;
    } catch {
      return false;
    }
  };
  // Moves here at once when the groups know the target and nothing is
  // unsaved; else the owner moves, and its address asks the leave question.
  // Without its owner the window stays where it is.
  const navigate = async (targetOf, command) => {
    if (!(await ownerAlive())) {
      refresh();
      return;
    }
    const target = state !== null && state.pos && !pane.isDirty ? targetOf() : null;
    if (target !== null) {
      const p = { realm: state.pos.realm, u: state.pos.u, v: target };
      state = { ...state, pos: p, old: oldVersion(state.groups, target) };
      echo = p;
      refresh();
      if (side === "NL") pane.setOld(state.old);
      show(p);
      await toOwner("orvalin:pane-cmd", { cmd: "go", p });
      return;
    }
    refresh();
    await toOwner("orvalin:pane-cmd", command);
  };
  const step = (dir) => navigate(() => stepTarget(state.groups, state.pos.v, dir), { cmd: "step", dir });
  const chooseVersion = (v) => navigate(() => v, { cmd: "version", v });
  const versionStepTo = (dir) => {
    const i = nav.verSel.selectedIndex + dir;
    if (i < 0 || i >= nav.verSel.options.length) return;
    chooseVersion(Number(nav.verSel.options[i].value));
  };

  nav.prev.addEventListener("click", () => step(-1));
  nav.next.addEventListener("click", () => step(1));
  nav.aSel.addEventListener("change", () => {
    const k = Number(nav.aSel.value);
    if (!Number.isSafeInteger(k) || k < 1) return;
    navigate(() => {
      const g = state.groups.find((x) => x.k === k);
      return g ? g.versions[g.versions.length - 1].v : null;
    }, { cmd: "anchor", k });
  });
  nav.verSel.addEventListener("change", () => {
    const v = Number(nav.verSel.value);
    if (whole(v)) chooseVersion(v);
  });
  nav.verPrev.addEventListener("click", () => versionStepTo(-1));
  nav.verNext.addEventListener("click", () => versionStepTo(1));
  nav.newAnchor.addEventListener("click", () => toOwner("orvalin:pane-cmd", { cmd: "newAnchor" }));
  nav.newVersion.addEventListener("click", () => toOwner("orvalin:pane-cmd", { cmd: "newVersion" }));

  doc.defaultView.addEventListener(
    "keydown",
    (e) => {
      const combo = keyCombo(e);
      const cmd = keyCommand(combo);
      if (cmd === "copyAddr") {
        e.preventDefault();
        e.stopPropagation();
        copyAddress(pane.position);
        return;
      }
      if (!cmd || !Object.hasOwn(NAV_BUTTONS, cmd)) return;
      e.preventDefault();
      e.stopPropagation();
      // A held key waits for the echo of its last move.
      if (e.repeat && echo !== null) return;
      const b = nav[NAV_BUTTONS[cmd]];
      if (!nav.bar.hidden && !b.disabled) b.click();
    },
    true,
  );

  listen("orvalin:address", (a) => {
    const target = validAddr(a) ? { realm: a.realm, u: a.u, v: a.v } : null;
    const own = target !== null && sameAddr(target, echo) && sameAddr(target, pane.position);
    echo = null;
    if (!own) show(target);
  });
  listen("orvalin:nav", (s) => {
    if (!s || typeof s !== "object") return;
    state = {
      pos: validAddr(s.pos) ? { realm: s.pos.realm, u: s.pos.u, v: s.pos.v } : null,
      groups: Array.isArray(s.groups) ? s.groups.filter(isGroup) : [],
      old: s.old && typeof s.old === "object" ? s.old : null,
      snap: s.snap === true,
    };
    refresh();
    if (side === "NL") pane.setOld(state.old);
  });
  listen("orvalin:pane-new", async (t) => {
    if (!t || !whole(t.realm) || !whole(t.u)) return;
    echo = null;
    await pane.startNew(t.realm, t.u);
    try {
      await (await currentWindow()).setFocus();
    } catch {
      // the focus stays where it is
    }
  });
  listen("orvalin:pane-version", () => newVersionFrom(pane.currentText));
  listen("orvalin:changed", (change) => {
    if (isOwnChange(change) || !change || !Array.isArray(change.cells)) return;
    const pos = pane.position;
    if (!validAddr(pos)) return;
    const hit = change.cells.some((c) => c && c.realm === pos.realm && c.u === pos.u && c.v === pos.v && c.lane === side);
    if (hit) pane.serverChanged();
  });
  await onCloseRequested(() => closeWindow());

  show(validAddr(addr) ? { realm: addr.realm, u: addr.u, v: addr.v } : null);
  await toOwner("orvalin:nav-request", {});
  return pane;
}
