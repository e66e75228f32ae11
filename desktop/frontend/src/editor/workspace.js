// The workspace view: the address bar that chooses realm, u-Bahn, anchor and
// version, the two editor panes below it, the tools, synchronisation and the
// changes badge. The same view runs in the main window and fills every extra
// workspace window; `main` tells them apart. One workspace per window: the
// module functions act on the mounted one.

import { api, commands } from "../core/api.js";
import { confirmDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatInt, formatList, formatTime } from "../core/format.js";
import { cmdKeys, keyCombo, withKeys } from "../core/keys.js";
import { onSettingsChange, settings, updateSettings, writeLocalJson } from "../core/settings.js";
import {
  allWindows, currentWindow, emit, emitTo, knownWindowLabel, listen, onCloseRequested, onFocusChanged, windowByLabel,
} from "../core/shell.js";
import { toast } from "../core/toast.js";
import { currentSession, refreshStatus, setSession, setStatusText, showView, toWorkspace } from "../app.js";
import { openRoutedWindow } from "../shell/routes.js";
import { currentLanguage, plural, translate as t } from "../texts/texts.js";
import { createRealm, namesForm } from "../views/realms.js";
import { openComparisonWindow } from "../tools/compare.js";
import {
  addToSnapshot, listenSnapshotDraft, mountSnapshotPanel, refreshSnapshotPanel, showSavedSnapshots,
} from "../tools/snapshot.js";
import { addressText } from "./dblinks.js";
import { icon } from "./icons.js";
import {
  START_V, anchorGroups, anchorOf, groupOf, groupTitle, neighbourAfterDelete, newestOf, oldVersion,
  outlineIndexOf, stepTarget, validAddr, versionOf, versionStep, whole,
} from "./navigation.js";
import { EditorPane, emitChanged, isOwnChange, setDirtyProbe, setLinkHandler } from "./pane.js";
import {
  closeOwnPaneWindows, closePaneWindow, detachPane, focusPaneWindow, installOwnerProtocol, openWorkspaceWindow,
  sendAddress, sendNav, sendPaneNew, sendPaneVersion,
} from "./windows.js";

const MODES = ["single", "client", "offline", "server", "mirror"];
const SIDES = ["NL", "NR"];
// The realm that holds the saved snapshots.
const SNAP_REALM = 44451;
const BADGE_DELAY_MS = 400;
const BADGE_CAP = 999;

const blank = (s) => typeof s !== "string" || s.trim() === "";


const samePos = (a, b) => !!a && !!b && a.realm === b.realm && a.u === b.u && a.v === b.v;
const plainPos = (a) => ({ realm: a.realm, u: a.u, v: a.v });

// The mounted workspace, or null.
let S = null;
// An address asked for from outside; the next activation takes it. It lives
// outside the mounted state so that a request made before mounting counts.
let requested = null;
let timingHook = null;
let keysInstalled = false;
let badgeRun = 0;
// {key → seq} the changes window reported as seen in this window.
const seenInWindow = new Map();

// fn(name, ms) after every move: "bis gezeichnet" from the move's end until
// two frames later, "GESAMT" from the move's start until then; null stops.
export function setTimingHook(fn) {
  timingHook = typeof fn === "function" ? fn : null;
}

const session = () => currentSession();
const mode = () => session()?.mode ?? null;
const isArchive = () => !blank(session()?.archive ?? null);
const isMirror = () => mode() === "mirror" || isArchive();
const keepsDrafts = () => mode() === "client" || mode() === "offline";

// ---- the view object ----

export function createWorkspaceView({ main = true } = {}) {
  return {
    id: "workspace",
    label: "nav.workspace",
    icon: "workspace",
    modes: [...MODES],
    mount: (element) => mount(element, main),
    activate: () => activate(),
    leave: () => leave(),
    serverChanged: (change) => serverChanged(change),
    openAddress: (addr) => goToAddress(addr),
    openSearchHit: (hit) => openSearchHit(hit),
  };
}

// ---- module functions ----

// Remembers the address for the next activation and shows the workspace.
export async function goToAddress(addr) {
  if (!validAddr(addr)) {
    toast(t("ws.addr.invalid"), "error");
    return;
  }
  requested = plainPos(addr);
  updateSettings({ last: plainPos(addr) });
  if (S === null || S.main) await showView("workspace");
  else await activate();
}

export async function showMainView(id) {
  if (S === null || S.main) {
    await showView(id);
    return;
  }
  try {
    await emitTo("main", "orvalin:show", id);
    const w = await windowByLabel("main");
    if (w) await w.setFocus();
  } catch {
    // the main window has gone
  }
}

export async function copyAddress(pos = S?.pos ?? null) {
  if (!validAddr(pos)) return;
  try {
    await globalThis.navigator.clipboard.writeText(addressText(pos));
    toast(t("ws.copied"), "ok", 1500);
  } catch (e) {
    toast(errorMessage(e), "error");
  }
}

// Asks with the dry run's counts, deletes, announces; true only when the
// anchor was deleted.
export async function deleteAnchorAt(realm, u, k, title) {
  try {
    const counts = await commands.contentDelete("anchor", realm, u, k, true);
    const question =
      t("del.anchor.confirm", {
        k,
        title: blank(title) ? "–" : title,
        versions: counts.versions,
        nl: counts.nl,
        nr: counts.nr,
      }) +
      "\n\n" +
      t("del.anchor.warn");
    if (!(await confirmDialog(question, { kind: "warning", ok: t("del.anchor.ok") }))) return false;
    await commands.contentDelete("anchor", realm, u, k, false);
    emitChanged([{ realm, u, v: k * START_V, lane: "NL" }]);
    toast(t("del.anchor.done", { k }), "ok", 6000);
    return true;
  } catch (e) {
    toast(errorMessage(e), "error", 10000);
    return false;
  }
}

// ---- loading lists ----

async function loadRealms(report) {
  let list = [];
  try {
    list = await api.realms();
  } catch (e) {
    if (report) toast(errorMessage(e), "error", 10000);
    list = [];
  }
  const limited = keepsDrafts();
  S.realms = (Array.isArray(list) ? list : []).filter(
    (r) => !r.system && !r.shadowed && (!limited || r.place === "local" || r.subscribed === true),
  );
}

async function loadUbahns() {
  const realm = S.pos?.realm;
  let list = [];
  try {
    list = realm ? await api.ubahns(realm) : [];
  } catch {
    list = [];
  }
  if (S.pos?.realm === realm) S.ubahns = Array.isArray(list) ? list : [];
}

async function fetchRows(realm, u) {
  const [rows, outline] = await Promise.all([
    api.anchors(realm, u).catch(() => []),
    api.outlineGet(realm, u, 0).catch(() => null),
  ]);
  return { rows: Array.isArray(rows) ? rows : [], outline: outlineIndexOf(outline?.entries ?? []) };
}

function setRows(realm, u, got) {
  if (!S.pos || S.pos.realm !== realm || S.pos.u !== u) return false;
  S.rows = got.rows;
  S.outline = got.outline;
  S.groups = anchorGroups(got.rows, got.outline);
  S.rowsStamp++;
  return true;
}

async function reloadRows() {
  if (!S.pos) return;
  const { realm, u } = S.pos;
  const got = await fetchRows(realm, u);
  if (setRows(realm, u, got)) {
    refreshBar();
    tellOld();
  }
}

function tellOld() {
  if (!S.detached.NL) S.panes.NL.setOld(S.pos ? oldVersion(S.groups, S.pos.v) : null);
}

// ---- moving ----

async function afterFrames() {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
}

function reportTiming(start, end) {
  const hook = timingHook;
  if (!hook) return;
  afterFrames().then(() => {
    const now = performance.now();
    try {
      hook("bis gezeichnet", now - end);
      hook("GESAMT", now - start);
    } catch {
      // a measuring hook must not break moving
    }
  });
}

// All navigation ends here.
async function moveTo(target) {
  if (!validAddr(target)) {
    toast(t("ws.addr.invalid"), "error");
    return false;
  }
  const start = performance.now();
  S.navTicket++;
  S.moving++;
  try {
    const realmChanged = !S.pos || S.pos.realm !== target.realm;
    const uChanged = realmChanged || S.pos.u !== target.u;
    S.pos = plainPos(target);
    const pos = S.pos;
    updateSettings({ last: { ...pos } });
    for (const side of SIDES) if (!S.detached[side]) S.panes[side].setMarks([], false);
    emit("orvalin:pos", { ...pos, win: S.label }).catch(() => {});
    if (!S.main) writeLocalJson(`orvalin.${S.label}.last`, pos);
    // The anchor rows of a new u-Bahn load while the panes load.
    const rows = uChanged ? fetchRows(pos.realm, pos.u) : null;
    if (realmChanged) await loadUbahns();
    if (uChanged) {
      S.rows = [];
      S.groups = [];
      S.outline = new Map();
      S.rowsStamp++;
    }
    refreshBar();
    const shows = [];
    for (const side of SIDES) {
      if (S.detached[side]) shows.push(sendAddress(ws(), side, pos).catch(() => {}));
      else shows.push(S.panes[side].show({ ...pos }));
    }
    if (rows) {
      const got = await rows;
      setRows(pos.realm, pos.u, got);
    }
    if (samePos(S.pos, pos)) {
      refreshBar();
      tellOld();
    }
    await Promise.all(shows);
    updateSnapViewer();
    return true;
  } finally {
    S.moving--;
    reportTiming(start, performance.now());
  }
}

// The start of a u-Bahn: the newest version of its first group, else its
// start v.
async function goStart(realm, u) {
  // A later choice or move while the lists load wins.
  const st = S;
  const ticket = ++st.navTicket;
  const realmChanged = !S.pos || S.pos.realm !== realm;
  S.pos = { realm, u, v: START_V };
  // The rows load while the u-Bahn list does.
  const rows = fetchRows(realm, u);
  if (realmChanged) await loadUbahns();
  const got = await rows;
  if (S !== st || ticket !== st.navTicket) return;
  setRows(realm, u, got);
  const first = S.groups[0];
  await moveTo({ realm, u, v: first ? newestOf(first).v : START_V });
}

async function step(dir) {
  if (!S?.pos) return;
  const v = stepTarget(S.groups, S.pos.v, dir);
  if (v !== null) await moveTo({ ...S.pos, v });
}

async function chooseAnchor(k) {
  if (!S?.pos) return;
  const group = S.groups.find((g) => g.k === k);
  if (group) await moveTo({ ...S.pos, v: newestOf(group).v });
}

async function chooseVersion(v) {
  if (!S?.pos || !whole(v)) return;
  await moveTo({ ...S.pos, v });
}

async function chooseRealm(realm) {
  S.pos = null;
  requested = null;
  S.pos = { realm, u: 1, v: START_V };
  const st = S;
  const ticket = ++st.navTicket;
  await loadUbahns();
  if (S !== st || ticket !== st.navTicket) return;
  const sorted = [...S.ubahns].sort((a, b) => a.u - b.u);
  await goStart(realm, sorted.length > 0 ? sorted[0].u : 1);
}

// The nearest enabled option of a select in that direction, or null.
function nearOption(select, dir) {
  const options = [...select.options];
  const i = select.selectedIndex;
  if (dir > 0) {
    for (let j = i + 1; j < options.length; j++) if (!options[j].disabled) return options[j];
  } else {
    for (let j = (i < 0 ? options.length : i) - 1; j >= 0; j--) if (!options[j].disabled) return options[j];
  }
  return null;
}

async function stepSelect(select, dir) {
  const option = nearOption(select, dir);
  if (!option) return;
  select.value = option.value;
  select.dispatchEvent(new Event("change"));
}

// ---- activation ----

async function activate() {
  if (S === null) return;
  await loadRealms(true);
  if (S.realms.length === 0) {
    S.pos = null;
    S.rows = [];
    S.groups = [];
    S.ubahns = [];
    S.rowsStamp++;
    refreshBar();
    for (const side of SIDES) if (!S.detached[side]) await S.panes[side].show(null);
    return;
  }
  const asked = requested;
  requested = null;
  let target = asked ?? S.pos ?? (validAddr(settings.last) ? settings.last : null);
  if (!target || !S.realms.some((r) => r.realm === target.realm)) {
    if (asked) toast(t("ws.realmMissing", { realm: asked.realm }), "error", 8000);
    target = { realm: S.realms[0].realm, u: 1, v: START_V };
  }
  if (!samePos(target, S.pos)) {
    await moveTo(target);
    return;
  }
  // Other views of this window (outline, import, emptying) change lists
  // without an event reaching here: their changes count as this window's own.
  const pos = S.pos;
  const [, got] = await Promise.all([loadUbahns(), fetchRows(pos.realm, pos.u)]);
  // Only an anchor that was listed and is gone now moves on: an empty
  // u-Bahn's place for a new anchor stays with what the panes hold.
  const listed = pos.v >= START_V && !!groupOf(S.groups, pos.v);
  if (!setRows(pos.realm, pos.u, got)) return;
  if (listed && samePos(S.pos, pos) && !groupOf(S.groups, pos.v)) {
    await moveTo({ ...pos, v: neighbourAfterDelete(S.groups, anchorOf(pos.v)) });
    return;
  }
  // A place that held no anchor holds one now (a file loaded into the
  // empty u-Bahn): the panes load its text instead of keeping the empty one.
  if (!listed && samePos(S.pos, pos) && groupOf(S.groups, pos.v)) {
    await moveTo(pos);
    return;
  }
  refreshBar();
  tellOld();
}

async function leave() {
  if (S === null) return;
  for (const side of SIDES) if (!S.detached[side]) await S.panes[side].confirmLeave();
}

async function serverChanged(change) {
  if (S === null || !change || typeof change !== "object" || isOwnChange(change)) return;
  if (change.realm_list === true) {
    await loadRealms(false);
    if (!S.pos && S.realms.length > 0) {
      await activate();
      return;
    }
    refreshBar();
  }
  const cells = Array.isArray(change.cells) ? change.cells : [];
  if (S.main && (change.realm_list === true || cells.some((c) => c?.realm === SNAP_REALM))) refreshSnapshotPanel();
  if (!S.pos) return;
  const pos = S.pos;
  if (cells.some((c) => c.realm === pos.realm && c.v === 2)) {
    await loadUbahns();
    refreshBar();
  }
  const here = cells.filter((c) => c.realm === pos.realm && c.u === pos.u);
  if (here.length === 0) return;
  const got = await fetchRows(pos.realm, pos.u);
  if (!setRows(pos.realm, pos.u, got)) return;
  if (samePos(S.pos, pos) && pos.v >= START_V && !groupOf(S.groups, pos.v)) {
    await moveTo({ ...pos, v: neighbourAfterDelete(S.groups, anchorOf(pos.v)) });
    return;
  }
  refreshBar();
  tellOld();
  for (const side of SIDES) {
    if (S.detached[side]) continue;
    if (here.some((c) => c.v === pos.v && c.lane === side)) await S.panes[side].serverChanged();
  }
}

async function openSearchHit(hit) {
  if (S === null || !hit || typeof hit !== "object") return;
  if (hit.kind === "name") {
    if (!whole(hit.realm) || !whole(hit.u)) return;
    requested = null;
    if (S.main) await showView("workspace");
    await goStart(hit.realm, hit.u);
  } else {
    await goToAddress(hit);
  }
  const marks = Array.isArray(hit.marks) ? hit.marks : [];
  for (const side of SIDES) {
    if (!S.detached[side]) S.panes[side].setMarks(marks, hit.kind === "text" && hit.lane === side);
  }
}

// ---- new anchor, new version, created ----

async function newAnchor() {
  if (!S?.pos || isMirror()) return;
  const target = { realm: S.pos.realm, u: S.pos.u };
  if (S.detached.NR) await sendAddress(ws(), "NR", null).catch(() => {});
  else await S.panes.NR.show(null);
  if (S.detached.NL) {
    await sendPaneNew(ws(), target);
  } else {
    await S.panes.NL.startNew(target.realm, target.u);
    S.panes.NL.focus();
  }
}

async function newVersion(text) {
  if (!S?.pos || isMirror()) return;
  if (text === undefined && S.detached.NL) {
    await sendPaneVersion(ws());
    return;
  }
  const body = text !== undefined ? String(text) : S.panes.NL.currentText;
  if (blank(body)) {
    toast(t("pane.newAnchor.empty"), "error");
    return;
  }
  const { realm, u, v } = S.pos;
  let made;
  try {
    made = await api.versionNew({ realm, u, v, lane: "NL" }, body);
  } catch (e) {
    toast(errorMessage(e), "error", 10000);
    return;
  }
  if (!S.detached.NL) S.panes.NL.markClean();
  emitChanged([{ realm, u, v: made.v, lane: "NL" }]);
  await created(made.v, made.pending === true, true);
}

async function created(v, pending, version) {
  if (!S?.pos) return;
  let text;
  if (version) text = pending ? t("ws.newVersion.pending") : t("ws.newVersion.done", { n: versionOf(v) });
  else text = pending ? t("ws.newAnchor.pending") : t("ws.newAnchor.done", { k: anchorOf(v) });
  toast(text, "ok", 6000);
  const { realm, u } = S.pos;
  // Forgetting the position makes the move reload the rows and both panes.
  S.pos = null;
  await moveTo({ realm, u, v });
  await refreshStatus();
}

// The menu's deleteAnchor.
async function deleteCurrent() {
  if (S === null) return;
  if (S.main) await toWorkspace();
  if (!S.pos || S.pos.realm === SNAP_REALM || !session()) return;
  const { realm, u, v } = S.pos;
  const k = anchorOf(v);
  const group = S.groups.find((g) => g.k === k);
  if (!group) {
    toast(t("del.anchor.none"), "info", 5000);
    return;
  }
  if (SIDES.some((side) => !S.detached[side] && S.panes[side].isDirty)) {
    toast(t("del.dirty"), "error", 8000);
    return;
  }
  if (!(await deleteAnchorAt(realm, u, k, groupTitle(group).slice(0, 60)))) return;
  const got = await fetchRows(realm, u);
  setRows(realm, u, got);
  if (S.pos && S.pos.realm === realm && S.pos.u === u) {
    await moveTo({ realm, u, v: neighbourAfterDelete(S.groups, k) });
  }
}

// ---- synchronisation and reconnection ----

async function attachedLeave() {
  for (const side of SIDES) if (!S.detached[side]) await S.panes[side].confirmLeave();
}

const addrOf = (item) => String(item?.addr ?? "");
const whyOf = (item) => errorMessage(item?.error);

async function sync() {
  await attachedLeave();
  let report;
  try {
    report = await api.syncAll(settings.attachFetchAll === true);
  } catch (e) {
    toast(errorMessage(e), "error", 10000);
    return;
  }
  emitChanged([], true);
  const r = report ?? {};
  const list = (x) => (Array.isArray(x) ? x : []);
  if (r.attach_sent > 0) toast(plural("attach.synced", r.attach_sent), "ok", 6000);
  if (r.attach_existing > 0) toast(plural("attach.syncedExisting", r.attach_existing), "info", 8000);
  if (r.attach_fetched > 0) toast(plural("attach.fetched", r.attach_fetched), "ok", 6000);
  for (const e of list(r.attach_errors)) {
    toast(t("attach.err.item", { name: String(e?.name ?? ""), why: whyOf(e) }), "error", 15000);
  }
  for (const c of list(r.conflicts)) toast(t("ws.sync.conflict", { addr: addrOf(c) }), "error", 15000);
  for (const f of [...list(r.failed), ...list(r.realms_failed)]) {
    toast(t("ws.sync.failed", { addr: addrOf(f), why: whyOf(f) }), "error", 15000);
  }
  const sent = list(r.realms_sent);
  if (sent.length > 0) {
    const names = formatList(sent.map((x) => t("common.realmRef", { r: x.realm, name: String(x.name ?? "") })));
    toast(plural("ws.sync.realms", sent.length, { list: names }), "ok", 8000);
  }
  const proposed = list(r.realms_proposed);
  if (proposed.length > 0) toast(plural("ws.sync.proposals", proposed.length), "info", 15000);
  const troubled = [r.conflicts, r.failed, r.realms_failed, proposed].some((x) => list(x).length > 0);
  toast(plural("ws.sync.done", Number(r.sent) || 0), troubled ? "info" : "ok", 5000);
  await activate();
  if (S.pos) {
    for (const side of SIDES) if (!S.detached[side]) await S.panes[side].show({ ...S.pos });
    await reloadRows();
  }
  await refreshStatus();
}

async function reconnect() {
  await attachedLeave();
  let info;
  try {
    info = await api.clientReconnect();
  } catch (e) {
    toast(errorMessage(e), "error", 10000);
    return;
  }
  toast(t("ws.reconnected"), "ok", 6000);
  await setSession(info);
}

// ---- the address bar ----

const el = (tag, cls, text) => textElement(S.doc, tag, cls, text);

function button(cls, { iconName = null, text = null, title = null } = {}) {
  const b = el("button", cls);
  b.type = "button";
  if (iconName) b.appendChild(icon(iconName, 16, S.doc));
  if (text !== null) b.appendChild(el("span", "btn-text", text));
  if (title !== null) b.setAttribute("title", title);
  return b;
}

// An icon button whose title names its command's keys.
function keyButton(cls, iconName, titleKey, command) {
  return button("icon-btn " + cls, { iconName, title: withKeys(t(titleKey), command) });
}

// A tool button with its text.
function toolButton(cls, iconName, textKey, title) {
  return button("btn btn-sm " + cls, { iconName, text: t(textKey), title });
}

function level(cls, labelKey) {
  const box = el("div", "lvl " + cls);
  box.appendChild(el("span", "lvl-label", t(labelKey)));
  return box;
}

function select(cls) {
  const s = el("select", "sel " + cls);
  return s;
}

function buildBar() {
  const ui = S.ui;
  const bar = (ui.bar = el("div", "addressbar"));
  const row = bar.appendChild(el("div", "addr-row"));

  const realm = row.appendChild(level("lvl-realm", "ws.realm"));
  ui.realmPrev = realm.appendChild(keyButton("realm-prev", "up", "ws.realm.prev", "realmPrev"));
  ui.realmNext = realm.appendChild(keyButton("realm-next", "down", "ws.realm.next", "realmNext"));
  ui.realmSel = realm.appendChild(select("realm-sel"));

  const lu = row.appendChild(level("lvl-u", "ws.u.label"));
  ui.uPrev = lu.appendChild(keyButton("u-prev", "left", "ws.u.prev", "uPrev"));
  ui.uSel = lu.appendChild(select("u-sel"));
  ui.uNext = lu.appendChild(keyButton("u-next", "right", "ws.u.next", "uNext"));
  ui.uNew = lu.appendChild(button("icon-btn u-new", { iconName: "plus", title: t("ws.newU.title") }));

  const nav = (ui.nav = row.appendChild(el("div", "addr-nav")));
  const la = (ui.lvlAnchor = nav.appendChild(level("lvl-anchor", "ws.anchor")));
  ui.prev = la.appendChild(keyButton("prev", "left", "ws.prev", "anchorPrev"));
  ui.aSel = la.appendChild(select("a-sel"));
  ui.next = la.appendChild(keyButton("next", "right", "ws.next", "anchorNext"));
  ui.newAnchor = la.appendChild(keyButton("new-anchor", "plus", "ws.newAnchor.title", "newAnchor"));

  const lv = (ui.lvlVersion = nav.appendChild(level("lvl-version", "ws.version")));
  ui.verOf = el("span", "ver-of");
  ui.verPrev = lv.appendChild(keyButton("ver-prev", "up", "ws.version.prev", "versionPrev"));
  ui.verSel = lv.appendChild(select("ver-sel"));
  lv.appendChild(ui.verOf);
  ui.verNext = lv.appendChild(keyButton("ver-next", "down", "ws.version.next", "versionNext"));
  ui.newVersion = lv.appendChild(keyButton("new-version", "plus", "ws.newVersion.title", "newVersion"));

  const expert = (ui.expert = row.appendChild(el("div", "addr-expert")));
  for (const name of ["u", "v"]) {
    const input = el("input", `${name}-in`);
    input.type = "number";
    input.min = "1";
    input.step = "1";
    input.setAttribute("aria-label", name);
    expert.appendChild(el("span", "lvl-label", name));
    expert.appendChild(input);
    ui[name + "In"] = input;
  }

  const show = (ui.addrShow = row.appendChild(el("div", "addr-show")));
  ui.addrText = show.appendChild(el("code", "addr-text"));
  ui.copy = show.appendChild(keyButton("copy", "copy", "ws.copy", "copyAddr"));

  row.appendChild(el("div", "grow"));
  ui.sync = row.appendChild(toolButton("sync-btn", "refresh", "ws.sync", t("ws.sync.title")));
  ui.reconnect = row.appendChild(toolButton("reconnect-btn", "cloud", "ws.reconnect", t("ws.reconnect.title")));
  ui.toolsToggle = row.appendChild(button("icon-btn tools-toggle"));
  ui.toolsBadge = el("span", "ws-badge");

  const tools = (ui.tools = bar.appendChild(el("div", "addr-tools")));
  const group = tools.appendChild(el("div", "tool-group"));
  const searchTitle = t("search.open.title", { key: cmdKeys("search") });
  ui.searchOpen = group.appendChild(toolButton("search-open", "search", "search.title", searchTitle));
  const diffTitle = t("diff.open.title", { key: cmdKeys("diff") });
  ui.diffOpen = group.appendChild(toolButton("diff-open", "diff", "diff.title", diffTitle));
  ui.badge = ui.diffOpen.appendChild(el("span", "ws-badge"));
  ui.cmpOpen = group.appendChild(toolButton("cmp-open", "cols", "cmp.title", t("cmp.open.title")));
  ui.attachOpen = group.appendChild(toolButton("attach-open", "attach", "attach.title", t("attach.open.btn.title")));
  ui.snapToggle = group.appendChild(toolButton("snap-toggle", "snap", "snap.title", t("snap.toggle.title")));
  const newTitle = t("ws.newWindow.title", { key: cmdKeys("newWindow") });
  ui.wsNew = group.appendChild(toolButton("ws-new", "plus", "ws.newWindow", newTitle));
  tools.appendChild(el("div", "grow"));
  const seg = (ui.layoutSeg = tools.appendChild(el("div", "seg ws-layout")));
  for (const [value, key, iconName] of [["side", "ws.layout.side", "cols"], ["stacked", "ws.layout.stacked", "rows"]]) {
    const b = seg.appendChild(button("icon-btn", { iconName, title: t(key) }));
    b.dataset.layout = value;
    b.addEventListener("click", () => {
      updateSettings({ paneLayout: value });
      layout();
    });
  }
  return bar;
}

function wireBar() {
  const ui = S.ui;
  ui.realmPrev.addEventListener("click", () => stepSelect(ui.realmSel, -1));
  ui.realmNext.addEventListener("click", () => stepSelect(ui.realmSel, 1));
  ui.realmSel.addEventListener("change", () => {
    const realm = Number(ui.realmSel.value);
    if (whole(realm)) chooseRealm(realm);
  });
  ui.uPrev.addEventListener("click", () => stepSelect(ui.uSel, -1));
  ui.uNext.addEventListener("click", () => stepSelect(ui.uSel, 1));
  ui.uSel.addEventListener("change", () => {
    const u = Number(ui.uSel.value);
    if (S.pos && whole(u)) goStart(S.pos.realm, u);
  });
  ui.uNew.addEventListener("click", () => showMainView("ubahns"));
  ui.prev.addEventListener("click", () => step(-1));
  ui.next.addEventListener("click", () => step(1));
  ui.aSel.addEventListener("change", () => chooseAnchor(Number(ui.aSel.value)));
  // A list still being filled is completed before the user can open it.
  for (const type of ["pointerdown", "focus", "keydown"]) ui.aSel.addEventListener(type, fillAnchorSelect);
  ui.verSel.addEventListener("change", () => chooseVersion(Number(ui.verSel.value)));
  ui.verPrev.addEventListener("click", () => stepVersion(-1));
  ui.verNext.addEventListener("click", () => stepVersion(1));
  ui.newAnchor.addEventListener("click", () => newAnchor());
  ui.newVersion.addEventListener("click", () => newVersion());
  for (const input of [ui.uIn, ui.vIn]) {
    input.addEventListener("change", () => {
      if (!S.pos) return;
      moveTo({ realm: S.pos.realm, u: Number(ui.uIn.value), v: Number(ui.vIn.value) });
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") input.blur();
    });
  }
  ui.copy.addEventListener("click", () => copyAddress());
  ui.sync.addEventListener("click", () => withBusy(ui.sync, sync));
  ui.reconnect.addEventListener("click", () => withBusy(ui.reconnect, reconnect));
  ui.toolsToggle.addEventListener("click", () => {
    updateSettings({ toolsCollapsed: !settings.toolsCollapsed });
    drawTools();
    if (settings.toolsCollapsed) scheduleBadge();
  });
  ui.searchOpen.addEventListener("click", () => openTool("search", "#search"));
  ui.diffOpen.addEventListener("click", () => {
    scheduleBadge();
    openTool("diff", "#diff");
  });
  ui.cmpOpen.addEventListener("click", () => openComparisonWindow(S.pos ? { realm: S.pos.realm, u: S.pos.u } : null));
  ui.attachOpen.addEventListener("click", () => openTool("attach", "#anhaenge"));
  ui.snapToggle.addEventListener("click", () => toggleSnap());
  ui.wsNew.addEventListener("click", () => openWorkspaceWindow(S.pos));
}

async function stepVersion(dir) {
  if (!S.pos) return;
  const v = versionStep(S.groups, S.pos.v, dir);
  if (v !== null) await moveTo({ ...S.pos, v });
}

async function openTool(label, fragment) {
  try {
    await openRoutedWindow(label, fragment);
  } catch (e) {
    toast(t("common.windowError", { msg: JSON.stringify(e ?? null) }), "error");
  }
}

// The select's title: its option's text, and the option's title when that
// adds anything.
function titleSelect(sel) {
  const o = sel.options[sel.selectedIndex];
  if (!o) {
    sel.removeAttribute("title");
    return;
  }
  const extra = o.getAttribute("title");
  sel.setAttribute("title", extra && extra !== o.textContent ? o.textContent + "\n" + extra : o.textContent);
}

function option(sel, value, text, title = null) {
  const o = el("option", "", text);
  o.value = String(value);
  if (title) o.setAttribute("title", title);
  sel.appendChild(o);
  return o;
}

function drawRealmSelect() {
  const { realmSel } = S.ui;
  realmSel.replaceChildren();
  for (const r of S.realms) {
    const name = String(r.name ?? "");
    const shown = r.place === "local" ? t("ws.realm.optLocal", { name }) : name;
    option(realmSel, r.realm, `R${r.realm} · ${shown}`, blank(r.long) ? name : r.long);
  }
  if (S.pos && S.pos.realm === SNAP_REALM && !S.realms.some((r) => r.realm === SNAP_REALM)) {
    option(realmSel, SNAP_REALM, t("ws.snapRealm")).disabled = true;
  }
  realmSel.value = S.pos ? String(S.pos.realm) : "";
  titleSelect(realmSel);
}

function drawUSelect() {
  const { uSel } = S.ui;
  uSel.replaceChildren();
  const list = [...S.ubahns];
  if (S.pos && !list.some((x) => x.u === S.pos.u)) list.push({ u: S.pos.u, short: "", long: "" });
  list.sort((a, b) => a.u - b.u);
  for (const x of list) {
    option(uSel, x.u, blank(x.short) ? `U${x.u}` : `U${x.u} – ${x.short}`, blank(x.long) ? null : x.long);
  }
  uSel.value = S.pos ? String(S.pos.u) : "";
  titleSelect(uSel);
}

// Up to this many anchors the list is built at once; a longer one first
// shows the current anchor and fills in after the move has painted (ten
// thousand options take a fifth of a second to build and lay out).
const ANCHORS_AT_ONCE = 1000;

function anchorOption(sel, g) {
  const title = groupTitle(g);
  let text = t("ol.anchor", { k: g.k });
  if (title !== "") text += " – " + title.slice(0, 60);
  if (g.versions.some((r) => r.pending)) text += " (" + t("pane.state.pending") + ")";
  option(sel, g.k, text, title === "" ? null : title.slice(0, 400));
}

function fillAnchorSelect() {
  if (S === null || !S.anchorPartial) return;
  S.anchorPartial = false;
  const { aSel } = S.ui;
  const keep = aSel.value;
  const box = S.doc.createDocumentFragment();
  for (const g of S.groups) anchorOption(box, g);
  aSel.replaceChildren(box);
  aSel.value = keep;
  titleSelect(aSel);
}

// Once no move is under way and its painting is done.
function scheduleFill(stamp) {
  const wanted = () => S !== null && S.anchorStamp === stamp && S.anchorPartial;
  const later = () => {
    if (!wanted()) return;
    if (S.moving > 0) {
      setTimeout(later, 30);
      return;
    }
    afterFrames().then(() =>
      setTimeout(() => {
        if (!wanted()) return;
        if (S.moving > 0) later();
        else fillAnchorSelect();
      }, 0),
    );
  };
  setTimeout(later, 0);
}

function drawAnchorSelect() {
  const { aSel } = S.ui;
  const stamp = `${S.rowsStamp}|${currentLanguage()}`;
  const group = S.pos ? groupOf(S.groups, S.pos.v) : null;
  const partial = S.groups.length > ANCHORS_AT_ONCE;
  if (S.anchorStamp !== stamp || (S.anchorPartial && aSel.value !== String(group?.k ?? ""))) {
    S.anchorStamp = stamp;
    S.anchorPartial = partial;
    aSel.replaceChildren();
    if (S.groups.length === 0) option(aSel, "", t("ws.noAnchor"));
    if (partial) {
      if (group) anchorOption(aSel, group);
      scheduleFill(stamp);
    } else {
      for (const g of S.groups) anchorOption(aSel, g);
    }
  }
  if (group) aSel.value = String(group.k);
  else aSel.selectedIndex = S.groups.length === 0 ? 0 : -1;
  titleSelect(aSel);
}

function drawVersionSelect() {
  const { verSel, verOf, verPrev, verNext } = S.ui;
  verSel.replaceChildren();
  const group = S.pos ? groupOf(S.groups, S.pos.v) : null;
  if (group) {
    for (const r of group.versions) {
      const n = versionOf(r.v);
      option(verSel, r.v, r.pending ? t("ws.version.optPending", { n }) : t("ws.version.short", { n }));
    }
    verOf.textContent = t("ws.version.of", { n: versionOf(newestOf(group).v) });
    verSel.value = String(S.pos.v);
  } else {
    verOf.textContent = "";
  }
  titleSelect(verSel);
  verPrev.disabled = !S.pos || versionStep(S.groups, S.pos.v, -1) === null;
  verNext.disabled = !S.pos || versionStep(S.groups, S.pos.v, 1) === null;
}

function drawTools() {
  const { bar, toolsToggle } = S.ui;
  const off = settings.toolsCollapsed === true;
  bar.classList.toggle("tools-off", off);
  toolsToggle.replaceChildren(icon(off ? "down" : "up", 16, S.doc), S.ui.toolsBadge);
  toolsToggle.setAttribute("title", withKeys(t(off ? "ws.tools.show" : "ws.tools.hide"), "tools"));
  toolsToggle.setAttribute("aria-expanded", off ? "false" : "true");
}

function refreshBar() {
  if (S === null) return;
  const ui = S.ui;
  const mirror = isMirror();
  drawRealmSelect();
  drawUSelect();
  drawAnchorSelect();
  drawVersionSelect();
  ui.realmPrev.disabled = nearOption(ui.realmSel, -1) === null;
  ui.realmNext.disabled = nearOption(ui.realmSel, 1) === null;
  ui.uPrev.disabled = nearOption(ui.uSel, -1) === null;
  ui.uNext.disabled = nearOption(ui.uSel, 1) === null;
  const group = S.pos ? groupOf(S.groups, S.pos.v) : null;
  ui.newVersion.disabled = mirror || !group || !S.pos || S.pos.v < START_V;
  ui.newAnchor.disabled = mirror;
  ui.uNew.disabled = mirror;
  sendNav(ws()).catch(() => {});

  const showAddr = settings.showAddresses === true;
  ui.expert.hidden = !showAddr;
  ui.uIn.value = S.pos ? String(S.pos.u) : "";
  ui.vIn.value = S.pos ? String(S.pos.v) : "";
  ui.addrShow.hidden = !S.pos;
  ui.addrText.hidden = !showAddr;
  ui.addrText.textContent = S.pos ? `R${S.pos.realm} · u${S.pos.u} · v${formatInt(S.pos.v)}` : "";

  const main = S.main;
  ui.sync.hidden = !(main && mode() === "client");
  ui.reconnect.hidden = !(main && mode() === "offline");
  ui.snapToggle.hidden = !main;
  drawTools();

  const none = S.realms.length === 0;
  ui.noRealm.hidden = !none;
  ui.panes.hidden = none;
  ui.bar.classList.toggle("disabled", none);
  ui.firstRealm.hidden = mirror;
  ui.mirrorHint.hidden = !mirror;
  ui.aboHint.hidden = !(none && keepsDrafts());
  updateSnapViewer();
}

// ---- no realm ----

function buildNoRealm() {
  const ui = S.ui;
  const box = (ui.noRealm = el("div", "no-realm"));
  box.hidden = true;
  const card = (ui.firstRealm = box.appendChild(el("div", "card first-realm")));
  card.appendChild(el("h2", "", t("ws.firstRealm.title")));
  card.appendChild(el("p", "dim", t("ws.firstRealm.text")));
  const form = namesForm(S.doc, "fr");
  card.appendChild(form.element);
  const go = card.appendChild(button("btn accent btn-accent fr-do", { text: t("realms.create") }));
  go.addEventListener("click", () =>
    withBusy(go, async () => {
      const text = form.id.value.trim();
      const number = text === "" ? 0 : Number(text);
      const realm = await createRealm(number, form.short.value, form.long.value);
      if (realm === null) return;
      updateSettings({ last: { realm, u: 1, v: START_V } });
      if (S && S.root.isConnected) await activate();
    }),
  );

  const mirror = (ui.mirrorHint = box.appendChild(el("div", "card mirror-hint")));
  mirror.appendChild(el("p", "", t("ws.noRealm")));
  const goRealms = mirror.appendChild(button("link go-realms", { text: t("nav.realms") }));
  goRealms.addEventListener("click", () => showMainView("realms"));

  const abo = (ui.aboHint = box.appendChild(el("div", "card abo-hint")));
  abo.appendChild(el("p", "", t("ws.noAbo")));
  const goAbos = abo.appendChild(button("link go-abos", { text: t("nav.abos") }));
  goAbos.addEventListener("click", () => showMainView("abos"));
  return box;
}

// ---- panes, layout, divider, snapshot bar ----

function paneHost(side) {
  return {
    detached: false,
    onMaximize: (s) => {
      S.maximized = S.maximized === s ? null : s;
      layout();
    },
    onDetach: (s) => detachPane(ws(), s),
    onChanged: async () => {
      setStatusText(t("status.savedAt", { time: formatTime(Date.now()) }));
      await refreshStatus();
      await reloadRows();
    },
    onCreated: (v, pending) => created(v, pending, false),
    onAdoptOld: (text) => newVersion(text),
    // The draft belongs to the main window's snapshot bar.
    ...(S.main ? { onAddSnapshot: (s, title, pending, local) => addSnapshot(s, title, pending, local) } : {}),
    onFirstEdit: (s) => firstEdit(s),
    side,
  };
}

function addSnapshot(side, title, pending, local) {
  if (!S?.pos) return;
  if (blank(title)) {
    toast(t("snap.add.empty"), "error");
    return;
  }
  if (pending) {
    toast(t("snap.add.pending"), "error", 8000);
    return;
  }
  if (local) toast(t("snap.add.local"), "info", 8000);
  const { realm, u, v } = S.pos;
  addToSnapshot({ realm, u, v, lane: side, title });
}

function firstEdit(side) {
  if (side !== "NL" || S.detached.NR || !S.pos) return;
  if (blank(S.panes.NR.currentText)) return;
  const key = `${S.pos.realm}/${S.pos.u}/${S.pos.v}`;
  if (S.hinted.has(key)) return;
  S.hinted.add(key);
  toast(t("pane.nrHint"), "info", 10000);
}

const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));

function layout() {
  if (S === null) return;
  const ui = S.ui;
  const visible = (side) => !S.detached[side] && (S.maximized === null || S.maximized === side);
  const stacked = settings.paneLayout === "stacked";
  const both = visible("NL") && visible("NR");
  for (const side of SIDES) {
    S.panes[side].el.hidden = !visible(side);
    S.panes[side].setMaximized(S.maximized === side);
  }
  ui.divider.hidden = !both;
  const p = S.dragSplit ?? (stacked ? settings.splitV : settings.split);
  const tracks = both ? `minmax(0, ${p}fr) 6px minmax(0, ${100 - p}fr)` : "minmax(0, 1fr)";
  ui.panes.classList.toggle("stacked", stacked);
  ui.panes.style.gridTemplateColumns = stacked ? "" : tracks;
  ui.panes.style.gridTemplateRows = stacked ? tracks : "";
  ui.divider.setAttribute("title", t(stacked ? "ws.divider.titleV" : "ws.divider.title"));
  for (const b of ui.layoutSeg.querySelectorAll("[data-layout]")) {
    b.classList.toggle("on", b.dataset.layout === (stacked ? "stacked" : "side"));
  }
  drawDetachedHint();
  drawSnapBar();
}

function drawDetachedHint() {
  const hint = S.ui.detachedHint;
  hint.replaceChildren();
  const sides = SIDES.filter((s) => S.detached[s]);
  hint.hidden = sides.length === 0;
  for (const side of sides) {
    const line = hint.appendChild(el("div", "detached-line"));
    line.appendChild(el("span", "", t("pane.detached.hint", { side })));
    const focus = line.appendChild(button("link focus-pane", { text: t("pane.detached.focus") }));
    focus.dataset.side = side;
    focus.addEventListener("click", () => focusPaneWindow(ws(), side));
    const back = line.appendChild(button("link back-pane", { text: t("pane.reattach") }));
    back.dataset.side = side;
    back.addEventListener("click", () => closePaneWindow(ws(), side));
  }
}

function wireDivider() {
  const { divider, panes } = S.ui;
  divider.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    const stacked = settings.paneLayout === "stacked";
    const move = (ev) => {
      const r = panes.getBoundingClientRect();
      const frac = stacked ? (ev.clientY - r.top) / r.height : (ev.clientX - r.left) / r.width;
      S.dragSplit = clamp(Math.round(frac * 100), 15, 85);
      layout();
    };
    const up = () => {
      globalThis.removeEventListener("pointermove", move);
      globalThis.removeEventListener("pointerup", up);
      const p = S.dragSplit;
      S.dragSplit = null;
      if (p !== null && p !== undefined) updateSettings(stacked ? { splitV: p } : { split: p });
      layout();
    };
    globalThis.addEventListener("pointermove", move);
    globalThis.addEventListener("pointerup", up);
  });
  divider.addEventListener("dblclick", () => {
    updateSettings(settings.paneLayout === "stacked" ? { splitV: 50 } : { split: 50 });
    layout();
  });
}

function drawSnapBar() {
  const { snapPanel, snapDivider } = S.ui;
  const open = S.main && settings.snapOpen === true;
  snapPanel.hidden = !open;
  snapDivider.hidden = !open;
  const width = clamp(S.dragSnap ?? settings.snapWidth, 260, 900);
  snapPanel.style.width = `${width}px`;
}

function wireSnapDivider() {
  const { snapDivider, main } = S.ui;
  snapDivider.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    const move = (ev) => {
      S.dragSnap = clamp(Math.round(main.getBoundingClientRect().right - ev.clientX), 260, 900);
      drawSnapBar();
    };
    const up = () => {
      globalThis.removeEventListener("pointermove", move);
      globalThis.removeEventListener("pointerup", up);
      const w = S.dragSnap;
      S.dragSnap = null;
      if (w !== null && w !== undefined) updateSettings({ snapWidth: w });
      drawSnapBar();
    };
    globalThis.addEventListener("pointermove", move);
    globalThis.addEventListener("pointerup", up);
  });
}

async function toggleSnap() {
  try {
    const w = await windowByLabel("snapshot");
    if (w) {
      await w.setFocus();
      return;
    }
  } catch {
    // no such window: flip the bar
  }
  updateSettings({ snapOpen: !settings.snapOpen });
  drawSnapBar();
}

function updateSnapViewer() {
  if (S === null) return;
  const ui = S.ui;
  const inSnap = !!S.pos && S.pos.realm === SNAP_REALM;
  ui.snapViewer.hidden = !inSnap;
  ui.lvlAnchor.hidden = inSnap;
  ui.lvlVersion.hidden = inSnap;
  if (inSnap) ui.panes.hidden = true;
  else ui.panes.hidden = S.realms.length === 0;
  if (inSnap) showSavedSnapshots(ui.snapSaved, S.pos.u);
}

function buildSnapViewer() {
  const box = el("div", "snap-viewer");
  box.hidden = true;
  const card = box.appendChild(el("div", "card"));
  card.appendChild(el("h2", "", t("snap.viewer.title")));
  card.appendChild(el("p", "dim", t("snap.viewer.text")));
  S.ui.snapSaved = card.appendChild(el("div", "snap-viewer-list"));
  return box;
}

// ---- the changes badge ----

function scheduleBadge() {
  if (S === null) return;
  clearTimeout(S.badgeTimer);
  S.badgeTimer = setTimeout(() => recomputeBadge(), BADGE_DELAY_MS);
}

function localMidnight() {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

async function recomputeBadge() {
  const run = ++badgeRun;
  let count = 0;
  let truncated = false;
  let key = "";
  try {
    const info = await api.sessionInfo();
    if (info && typeof info === "object" && blank(info.archive)) {
      key = `${blank(info.local_dir) ? info.target : info.local_dir}|${info.user}`;
      const seen = seenInWindow.has(key) ? seenInWindow.get(key) : settings.diffSeen?.[key];
      const query = Number.isSafeInteger(seen) && seen <= info.journal_head
        ? { exclude_self: true, count_only: true, since: seen }
        : { exclude_self: true, count_only: true, from_ms: localMidnight() };
      const r = await api.diff(query);
      count = Number(r?.count) || 0;
      truncated = r?.truncated === true;
    }
  } catch {
    return;
  }
  if (run !== badgeRun || S === null) return;
  drawBadge(count, truncated);
}

// The badge's text: nothing for 0, "999+" for a capped or truncated count.
function badgeText(count, truncated) {
  if (!(count > 0)) return "";
  if (truncated || count > BADGE_CAP) return formatInt(BADGE_CAP) + "+";
  return formatInt(count);
}

function drawBadge(count, truncated) {
  const text = badgeText(count, truncated);
  for (const b of [S.ui.badge, S.ui.toolsBadge]) {
    b.textContent = text;
    b.hidden = text === "";
  }
  let title = t("diff.open.title", { key: cmdKeys("diff") });
  if (text !== "") {
    const many = text.endsWith("+");
    title += "\n" + (many ? t("diff.badge.many", { n: formatInt(BADGE_CAP) }) : t("diff.badge", { n: text }));
  }
  S.ui.diffOpen.setAttribute("title", title);
}

// ---- keys ----

const NAV_KEYS = {
  "Mod-Alt-ArrowLeft": ".prev",
  "Alt-PageUp": ".prev",
  "Mod-Alt-ArrowRight": ".next",
  "Alt-PageDown": ".next",
  "Mod-Alt-ArrowUp": ".ver-prev",
  "Alt-Shift-PageUp": ".ver-prev",
  "Mod-Alt-ArrowDown": ".ver-next",
  "Alt-Shift-PageDown": ".ver-next",
  "Mod-Alt-Shift-ArrowLeft": ".u-prev",
  "Mod-Alt-PageUp": ".u-prev",
  "Mod-Alt-Shift-ArrowRight": ".u-next",
  "Mod-Alt-PageDown": ".u-next",
  "Mod-Alt-Shift-ArrowUp": ".realm-prev",
  "Mod-Alt-Shift-PageUp": ".realm-prev",
  "Mod-Alt-Shift-ArrowDown": ".realm-next",
  "Mod-Alt-Shift-PageDown": ".realm-next",
};

const OTHER_KEYS = {
  "Mod-Alt-n": () => newAnchor(),
  "Mod-Alt-v": () => newVersion(),
  "Mod-Alt-t": () => S.ui.toolsToggle.click(),
  "Mod-Alt-w": () => S.ui.toolsToggle.click(),
  "Mod-Alt-1": () => S.ui.realmSel.focus(),
  "Mod-Alt-2": () => focusSide("NL"),
  "Mod-Alt-3": () => focusSide("NR"),
  "Mod-Alt-c": () => copyAddress(),
  "Mod-Shift-f": () => openTool("search", "#search"),
  "Mod-Shift-d": () => S.ui.diffOpen.click(),
  "Mod-Shift-n": () => openWorkspaceWindow(S.pos),
};

// Keys that switch the main window to the workspace first.
const TO_WORKSPACE = new Set(["Mod-Alt-1", "Mod-Alt-2", "Mod-Alt-3"]);

function focusSide(side) {
  if (S.detached[side]) focusPaneWindow(ws(), side);
  else S.panes[side].focus();
}

function clickShown(selector) {
  const b = S.ui.bar.querySelector(selector);
  if (!b || b.disabled || b.closest("[hidden]") || b.getClientRects().length === 0) return;
  b.click();
}

async function onKey(e) {
  if (S === null || !session()) return;
  const combo = keyCombo(e);
  const nav = Object.hasOwn(NAV_KEYS, combo) ? NAV_KEYS[combo] : null;
  const other = Object.hasOwn(OTHER_KEYS, combo) ? OTHER_KEYS[combo] : null;
  if (nav === null && other === null) return;
  e.preventDefault();
  e.stopPropagation();
  if (nav !== null) {
    if (e.repeat && S.moving > 0) return;
    if (S.main) await toWorkspace();
    clickShown(nav);
    return;
  }
  if (S.main && TO_WORKSPACE.has(combo)) await toWorkspace();
  await other();
}

function installKeys() {
  if (keysInstalled) return;
  keysInstalled = true;
  globalThis.addEventListener("keydown", (e) => {
    onKey(e).catch((err) => toast(errorMessage(err), "error", 10000));
  }, true);
}

// ---- the owner object of detached panes ----

function ws() {
  return S.owner;
}

function makeOwner() {
  return {
    label: S.label,
    detached: S.detached,
    position: () => (S.pos ? { ...S.pos } : null),
    navState: () => ({
      pos: S.pos ? { ...S.pos } : null,
      groups: S.groups,
      old: S.pos ? oldVersion(S.groups, S.pos.v) : null,
      snap: !!S.pos && S.pos.realm === SNAP_REALM,
    }),
    go: (addr) => moveTo(addr),
    step: (dir) => step(dir),
    chooseAnchor: (k) => chooseAnchor(k),
    chooseVersion: (v) => chooseVersion(v),
    newAnchor: () => newAnchor(),
    newVersion: (text) => newVersion(text),
    created: (v, pending, version) => created(v, pending, version),
    setDetached: (side, on) => setDetached(side, on),
  };
}

function setDetached(side, on) {
  if (S === null || !SIDES.includes(side)) return;
  S.detached[side] = on === true;
  if (on && S.maximized === side) S.maximized = null;
  layout();
  if (on) {
    sendNav(ws()).catch(() => {});
    return;
  }
  const pane = S.panes[side];
  pane.show(S.pos ? { ...S.pos } : null).then(() => {
    if (side === "NL") tellOld();
  });
  toast(t("ws.reattached", { side }), "info", 2500);
}

// ---- mounting ----

function linkCheck(addr) {
  return (async () => {
    if (!S.realms.some((r) => r.realm === addr.realm)) return t("dblink.noRealm", { realm: addr.realm });
    let rows = [];
    try {
      rows = await api.anchors(addr.realm, addr.u);
    } catch {
      rows = [];
    }
    if (!Array.isArray(rows) || !rows.some((r) => r.v === addr.v)) {
      return t("dblink.noTarget", { addr: addressText(addr) });
    }
    return null;
  })();
}

async function closeWindows() {
  await closeOwnPaneWindows(ws()).catch(() => {});
  if (!S.main) return;
  let all = [];
  try {
    all = await allWindows();
  } catch {
    return;
  }
  const others = new Set(["snapshot", "search", "diff", "attach"]);
  await Promise.all(
    all.filter((w) => others.has(w.label) || w.label.startsWith("ws-")).map((w) => w.close().catch(() => {})),
  );
}

function mount(element, main) {
  if (S !== null) for (const stop of S.stops) stop();
  const doc = element.ownerDocument;
  S = {
    main,
    doc,
    root: element,
    label: knownWindowLabel() ?? (main ? "main" : "ws"),
    ui: {},
    panes: {},
    pos: null,
    realms: [],
    ubahns: [],
    rows: [],
    outline: new Map(),
    groups: [],
    rowsStamp: 0,
    anchorStamp: null,
    anchorPartial: false,
    navTicket: 0,
    detached: { NL: false, NR: false },
    maximized: null,
    hinted: new Set(),
    moving: 0,
    stops: [],
    badgeTimer: null,
    dragSplit: null,
    dragSnap: null,
  };
  S.owner = makeOwner();
  const ui = S.ui;
  element.classList.add("view-workspace");
  element.replaceChildren();
  element.appendChild(buildBar());
  element.appendChild(buildNoRealm());
  ui.detachedHint = element.appendChild(el("div", "notice detached-hint"));
  ui.detachedHint.hidden = true;
  ui.main = element.appendChild(el("div", "ws-main"));
  ui.panes = ui.main.appendChild(el("div", "panes"));
  ui.snapViewer = ui.main.appendChild(buildSnapViewer());
  ui.snapDivider = ui.main.appendChild(el("div", "snap-divider"));
  ui.snapDivider.setAttribute("title", t("snap.resize"));
  ui.snapPanel = ui.main.appendChild(el("aside", "snap-panel"));
  S.panes.NL = new EditorPane("NL", paneHost("NL"));
  ui.divider = el("div", "divider");
  S.panes.NR = new EditorPane("NR", paneHost("NR"));
  ui.panes.append(S.panes.NL.el, ui.divider, S.panes.NR.el);
  wireBar();
  wireDivider();
  wireSnapDivider();

  const stops = S.stops;
  if (main) {
    stops.push(listenSnapshotDraft());
    mountSnapshotPanel(ui.snapPanel, () => {
      if (S === null) return;
      drawSnapBar();
      updateSnapViewer();
    });
  }
  stops.push(installOwnerProtocol(S.owner));
  stops.push(listen("orvalin:pos-request", () => {
    if (S?.pos) emit("orvalin:pos", { ...S.pos, win: S.label }).catch(() => {});
  }));
  stops.push(listen("orvalin:journal", () => scheduleBadge()));
  stops.push(listen("orvalin:diff-seen-all", (p) => {
    if (p && typeof p === "object" && typeof p.key === "string" && Number.isSafeInteger(p.seq)) {
      seenInWindow.set(p.key, p.seq);
    }
    scheduleBadge();
  }));
  stops.push(onFocusChanged((focused) => {
    if (!focused) return;
    emit("orvalin:ws-focus", { label: S.label }).catch(() => {});
    scheduleBadge();
  }));
  // Only the keys the bar and the layout show; `last` changes on every move.
  const SHOWN = ["showAddresses", "paneLayout", "split", "splitV", "snapOpen", "snapWidth", "toolsCollapsed"];
  const shownKeys = () => JSON.stringify(SHOWN.map((k) => settings[k]));
  let shown = shownKeys();
  stops.push(onSettingsChange(() => {
    const now = shownKeys();
    if (S === null || now === shown) return;
    shown = now;
    refreshBar();
    layout();
  }));
  const onDelete = () => deleteCurrent();
  globalThis.addEventListener("orvalin:delete-anchor", onDelete);
  stops.push(() => globalThis.removeEventListener("orvalin:delete-anchor", onDelete));
  let closing = false;
  const held = onCloseRequested(async () => {
    if (closing) return;
    closing = true;
    try {
      await leave();
      await closeWindows();
    } finally {
      try {
        await (await currentWindow()).destroy();
      } catch {
        // the window has gone already
      }
    }
  });
  stops.push(() => {
    held.then((stop) => stop()).catch(() => {});
  });

  setLinkHandler({
    check: linkCheck,
    self: (addr) => goToAddress(addr),
    newWindow: (addr) => openWorkspaceWindow(addr),
  });
  setDirtyProbe(() => S !== null && SIDES.some((side) => !S.detached[side] && S.panes[side].isDirty));
  installKeys();
  emit("orvalin:ws-focus", { label: S.label }).catch(() => {});
  refreshBar();
  layout();
  scheduleBadge();
}
