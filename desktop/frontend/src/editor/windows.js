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

import { toast } from "../core/toast.js";
import { allWindows, currentWindow, emitTo, listen, windowByLabel } from "../core/shell.js";
import { openRoutedWindow } from "../shell/routes.js";
import { translate } from "../texts/texts.js";

export const SIDES = Object.freeze(["NL", "NR"]);

const isSide = (s) => s === "NL" || s === "NR";
const whole = (n) => Number.isSafeInteger(n) && n >= 1;

// A position every command accepts: three whole numbers from 1.
export function validAddr(a) {
  return a !== null && typeof a === "object" && whole(a.realm) && whole(a.u) && whole(a.v);
}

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Closes the owner's pane windows and waits until they have gone (each may
// first ask its leave question).
export async function closeOwnPaneWindows(ws) {
  const labels = SIDES.map((s) => paneWindowLabel(ws.label, s));
  for (const label of labels) {
    try {
      const w = await windowByLabel(label);
      if (w) await w.close();
    } catch {
      // gone meanwhile
    }
  }
  for (const label of labels) {
    for (;;) {
      let w = null;
      try {
        w = await windowByLabel(label);
      } catch {
        w = null;
      }
      if (!w) break;
      await sleep(100);
    }
  }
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

// ---- the windows themselves ----

export async function startWorkspaceWindow(element, addr) {
  throw new Error("not built yet");
}

export async function startPaneWindow(element, side, addr, owner) {
  throw new Error("not built yet");
}
