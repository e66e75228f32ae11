// The snapshot panel: the draft of a snapshot (revisions collected from the
// editor panes, ordered, named) and the saved snapshots of its project. It
// shows as the bar beside the main window's workspace and as the snapshot
// window, with the same content.
//
// The main window owns the draft: it keeps it in the settings file as
// `snapDraft` and passes every change on to the window. The window keeps
// its copy in memory and sends every change it makes to the main window,
// which stores it; neither sends back what it received.

import { currentSession, refreshStatus } from "../app.js";
import { api } from "../core/api.js";
import { confirmDialog, saveDialog } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatBytes, formatInt, formatMs } from "../core/format.js";
import { flushSettings, readLocal, settings, updateSettings, writeLocal } from "../core/settings.js";
import { currentWindow, emitTo, listen, windowByLabel } from "../core/shell.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { openRoutedWindow } from "../shell/routes.js";
import { plural, translate as t } from "../texts/texts.js";
import {
  NAME_MAX, SHORT_MAX, SNAP_REALM, canSave, clearedDraft, entryTip, entryTitle, exportPlan, loadedDraft, metaParts,
  movedEntry, normDraft, pinnedFrom, projectOptions, refsOf, revisionTargets, savedRows, withEntry, withProject,
  withoutEntry,
} from "./snapshot_rules.js";

export const SNAP_WINDOW = "snapshot";
const DRAFT_EVENT = "orvalin:snap-draft";
const PIN_KEY = "orvalin.snap.pin";

// The mounted panel, or null: one per window.
let P = null;
// Set in the snapshot window: the draft lives in memory there.
let detached = false;
let windowMode = "";
let memoryDraft = normDraft(null);
// Names of realms and short names of u-Bahns, filled when an entry needs one.
const realmNames = new Map();
const shortNames = new Map();
// The workspace's snapshot viewers: element → u shown.
const viewers = new Map();
// Drafts go out one after the other, so the receiver never sees an older
// one last.
let sending = Promise.resolve();

const listOf = (x) => (Array.isArray(x) ? x : []);

function el(doc, tag, cls, text) {
  return textElement(doc, tag, cls, text);
}

function button(doc, cls, { text = null, iconName = null, title = null } = {}) {
  const b = el(doc, "button", cls);
  b.type = "button";
  if (iconName) b.appendChild(icon(iconName, 15, doc));
  if (text !== null) b.appendChild(el(doc, "span", "", text));
  if (title !== null) {
    b.setAttribute("title", title);
    if (text === null) b.setAttribute("aria-label", title);
  }
  return b;
}

// ---- the draft ----

export function currentDraft() {
  return detached ? memoryDraft : normDraft(settings.snapDraft);
}

function send(label, draft) {
  sending = sending.then(() => emitTo(label, DRAFT_EVENT, draft)).catch(() => {});
  return sending;
}

// Every change of the draft ends here.
function setDraft(next) {
  const draft = normDraft(next);
  if (detached) {
    memoryDraft = draft;
    send("main", draft);
  } else {
    updateSettings({ snapDraft: draft });
    send(SNAP_WINDOW, draft);
  }
  draw();
}

async function windowOpen() {
  try {
    return (await windowByLabel(SNAP_WINDOW)) !== null;
  } catch {
    return false;
  }
}

const sessionMode = () => (detached ? windowMode : currentSession()?.mode ?? "");

function layout() {
  if (P === null) return;
  try {
    P.onLayout();
  } catch (e) {
    console.error(e);
  }
}

// The main window shows the bar when the draft changes from here while
// neither the bar nor the window shows it.
async function revealBar() {
  if (detached || settings.snapOpen === true) return;
  if (!(await windowOpen())) updateSettings({ snapOpen: true });
}

// ---- interfaces for the workspace ----

// Makes `element` the panel; onLayout is called when the bar must be
// shown, hidden or laid out again.
export function mountSnapshotPanel(element, onLayout = () => {}) {
  const doc = element.ownerDocument;
  element.classList.add("snap-panel");
  element.classList.toggle("detached", detached);
  P = {
    doc,
    root: element,
    onLayout,
    projects: [],
    snapshots: [],
    run: 0,
    saving: false,
    newpOpen: false,
    newpText: "",
  };
  return refreshSnapshotPanel();
}

// Reloads the projects and redraws; names are looked up again.
export async function refreshSnapshotPanel() {
  realmNames.clear();
  shortNames.clear();
  refreshViewers();
  if (P === null) return;
  await loadProjects();
  await draw();
}

async function loadProjects() {
  let list = [];
  try {
    list = listOf(await api.ubahns(SNAP_REALM));
  } catch {
    list = [];
  }
  if (P !== null) P.projects = list;
}

// Focuses the snapshot window or opens it; the bar gives way to it.
export async function openSnapshotWindow() {
  // The window starts from the draft in the settings file: the last
  // change must be there, not waiting for the save's delay.
  await flushSettings();
  try {
    await openRoutedWindow(SNAP_WINDOW, "#snapshot");
  } catch (e) {
    toast(t("common.windowError", { msg: JSON.stringify(e ?? null) }), "error");
    return;
  }
  updateSettings({ snapOpen: false });
  layout();
}

// Appends a revision of a pane: {realm, u, v, lane, title}.
export async function addToSnapshot(entry) {
  await revealBar();
  const draft = withEntry(currentDraft(), entry);
  setDraft(draft);
  layout();
  toast(t("snap.added", { entries: plural("common.entries", draft.entries.length) }), "ok", 1500);
}

// The main window takes each draft the snapshot window sends. The bar is
// drawn even while hidden, so that it shows the window's last state when
// it comes back. Returns the function that stops listening.
export function listenSnapshotDraft() {
  return listen(DRAFT_EVENT, (payload) => {
    updateSettings({ snapDraft: normDraft(payload) });
    draw();
  });
}

// ---- drawing ----

async function listSnapshots(u) {
  try {
    return listOf((await api.snapshotList(u))?.snapshots);
  } catch {
    return [];
  }
}

// Realm names and u-Bahn short names for the entries; what cannot be read
// stays empty.
async function completeNames(entries) {
  const missing = entries.filter((e) => !realmNames.has(e.realm) || !shortNames.has(`${e.realm}/${e.u}`));
  if (missing.length === 0) return;
  let realms = [];
  try {
    realms = listOf(await api.realms());
  } catch {
    realms = [];
  }
  for (const r of realms) if (r && Number.isSafeInteger(r.realm)) realmNames.set(r.realm, String(r.name ?? ""));
  for (const realm of new Set(missing.map((e) => e.realm))) {
    if (!realmNames.has(realm)) realmNames.set(realm, "");
    let ubahns = [];
    try {
      ubahns = listOf(await api.ubahns(realm));
    } catch {
      ubahns = [];
    }
    for (const x of ubahns) if (x && Number.isSafeInteger(x.u)) shortNames.set(`${realm}/${x.u}`, String(x.short ?? ""));
    for (const e of missing) if (e.realm === realm && !shortNames.has(`${realm}/${e.u}`)) shortNames.set(`${realm}/${e.u}`, "");
  }
}

const names = {
  realm: (r) => realmNames.get(r) ?? "",
  short: (r, u) => shortNames.get(`${r}/${u}`) ?? "",
};

async function draw() {
  if (P === null) return;
  const panel = P;
  const run = ++panel.run;
  const draft = currentDraft();
  const snapshots = await listSnapshots(draft.u);
  await completeNames(draft.entries);
  if (P !== panel || run !== panel.run) return;
  panel.snapshots = snapshots;
  build(panel, draft, snapshots);
}

function build(panel, draft, snapshots) {
  const { doc, root } = panel;
  const oldList = root.querySelector(".snap-list");
  const scroll = { list: oldList ? oldList.scrollTop : 0, panel: root.scrollTop };
  // A field being typed in keeps its text and the cursor through a redraw
  // that another window's change caused.
  const active = doc.activeElement;
  const typing = active && root.contains(active) && active.tagName === "INPUT" && active.type === "text" ? active : null;
  const head = buildHead(panel, draft);
  const body = el(doc, "div", "snap-body");
  body.appendChild(buildControls(panel, draft, snapshots));
  const list = body.appendChild(buildList(panel, draft));
  root.replaceChildren(head, body);
  list.scrollTop = scroll.list;
  root.scrollTop = scroll.panel;
  if (typing) {
    const field = root.querySelector("input." + typing.classList[0]);
    if (field) {
      field.value = typing.value;
      field.focus();
      field.setSelectionRange(typing.selectionStart, typing.selectionEnd);
    }
  }
}

function buildHead(panel, draft) {
  const doc = panel.doc;
  const head = el(doc, "div", "snap-head");
  head.appendChild(icon("snap", 16, doc));
  head.appendChild(el(doc, "span", "snap-head-title", t("snap.title")));
  head.appendChild(el(doc, "span", "snap-count dim", plural("common.entries", draft.entries.length)));
  head.appendChild(el(doc, "span", "grow"));
  if (detached) {
    const pin = head.appendChild(button(doc, "icon-btn sw-pin snap-pin", { iconName: "pin", title: t("search.pin") }));
    pin.classList.toggle("on", pinnedFrom(readLocal(PIN_KEY)));
    pin.addEventListener("click", () => flipPin(pin));
  } else {
    const detach = head.appendChild(button(doc, "icon-btn snap-detach", { iconName: "detach", title: t("snap.detach") }));
    detach.addEventListener("click", () => openSnapshotWindow());
    const close = head.appendChild(button(doc, "icon-btn snap-close", { iconName: "close", title: t("ls.close") }));
    close.addEventListener("click", () => {
      updateSettings({ snapOpen: false });
      layout();
    });
  }
  return head;
}

function labelled(doc, cls, text, control) {
  const f = el(doc, "label", "field " + cls);
  f.append(el(doc, "span", "", text), control);
  return f;
}

function buildControls(panel, draft, snapshots) {
  const doc = panel.doc;
  const ctrl = el(doc, "div", "snap-ctrl");

  // Project and name.
  const line = ctrl.appendChild(el(doc, "div", "snap-line"));
  const uSel = el(doc, "select", "snap-u");
  for (const p of projectOptions(panel.projects, draft.u, t("snap.project.first"))) {
    const o = el(doc, "option", "", p.text);
    o.value = String(p.u);
    if (p.title) o.title = p.title;
    uSel.appendChild(o);
  }
  uSel.value = String(draft.u);
  const project = line.appendChild(labelled(doc, "snap-project", t("snap.project"), uSel));
  const newp = project.appendChild(button(doc, "icon-btn snap-newp", { iconName: "plus", title: t("snap.project.new") }));
  const name = el(doc, "input", "snap-name");
  name.type = "text";
  name.maxLength = NAME_MAX;
  name.placeholder = t("snap.name.ph");
  name.value = draft.name;
  line.appendChild(labelled(doc, "snap-name-field", t("snap.name"), name));

  const newpRow = ctrl.appendChild(el(doc, "div", "snap-newp-row"));
  newpRow.hidden = !panel.newpOpen;
  const short = newpRow.appendChild(el(doc, "input", "snap-newp-short"));
  short.type = "text";
  short.maxLength = SHORT_MAX;
  short.placeholder = t("names.short");
  short.value = panel.newpText;
  const create = newpRow.appendChild(button(doc, "btn small snap-newp-do", { text: t("snap.project.create") }));

  // New snapshot or new revision of a saved one.
  const targets = revisionTargets(snapshots);
  const modeBox = ctrl.appendChild(el(doc, "div", "snap-mode"));
  const radio = (value, key) => {
    const l = modeBox.appendChild(el(doc, "label", "check"));
    const r = l.appendChild(el(doc, "input"));
    r.type = "radio";
    r.name = "snap-mode";
    r.value = value;
    l.appendChild(el(doc, "span", "", t(key)));
    return r;
  };
  const isNew = radio("new", "snap.mode.new");
  const isRev = radio("rev", "snap.mode.rev");
  isNew.checked = draft.anchor === null;
  isRev.checked = draft.anchor !== null;
  isRev.disabled = targets.length === 0;
  const rev = modeBox.appendChild(el(doc, "select", "snap-rev"));
  for (const s of targets) {
    const o = el(doc, "option", "", s.name);
    o.value = String(s.anchor);
    rev.appendChild(o);
  }
  if (draft.anchor !== null) rev.value = String(draft.anchor);
  rev.disabled = targets.length === 0;

  // What the entries show.
  const show = ctrl.appendChild(el(doc, "div", "snap-show"));
  const check = (cls, key, on) => {
    const l = show.appendChild(el(doc, "label", "check"));
    const c = l.appendChild(el(doc, "input", cls));
    c.type = "checkbox";
    c.checked = on;
    l.appendChild(el(doc, "span", "", t(key)));
    return c;
  };
  const showNames = check("snap-show-names", "snap.show.names", settings.snapShowNames !== false);
  const showAddr = check("snap-show-addr", "snap.show.addr", settings.snapShowAddr !== false);

  const actions = ctrl.appendChild(el(doc, "div", "snap-actions"));
  const empty = draft.entries.length === 0;
  const saveable = canSave(sessionMode());
  const clear = actions.appendChild(button(doc, "btn small snap-clear", { text: t("snap.clear") }));
  clear.disabled = empty;
  const save = actions.appendChild(button(doc, "btn small accent snap-save", { text: t("snap.save") }));
  save.disabled = empty || !saveable || panel.saving;
  if (!saveable) ctrl.appendChild(el(doc, "p", "snap-offline small dim", t("snap.offline")));

  const box = ctrl.appendChild(el(doc, "details", "snap-saved-box"));
  box.open = detached || settings.snapSavedOpen === true;
  const count = savedRows(snapshots).length;
  box.appendChild(el(doc, "summary", "", t("snap.saved.count", { n: formatInt(count) })));
  box.appendChild(savedSnapshotsList(doc, draft.u, snapshots));

  uSel.addEventListener("change", () => setDraft(withProject(currentDraft(), Number(uSel.value))));
  newp.addEventListener("click", () => {
    panel.newpOpen = !panel.newpOpen;
    newpRow.hidden = !panel.newpOpen;
    if (panel.newpOpen) short.focus();
  });
  short.addEventListener("input", () => {
    panel.newpText = short.value;
  });
  create.addEventListener("click", () => createProject(panel, create, short.value));
  // On blur too: a field carried through a redraw may not fire its change.
  const takeName = () => {
    if (name.isConnected && name.value !== currentDraft().name) setDraft({ ...currentDraft(), name: name.value });
  };
  name.addEventListener("change", takeName);
  name.addEventListener("blur", takeName);
  isNew.addEventListener("change", () => {
    if (isNew.checked) setDraft({ ...currentDraft(), anchor: null });
  });
  isRev.addEventListener("change", () => {
    if (isRev.checked && rev.value !== "") setDraft({ ...currentDraft(), anchor: Number(rev.value) });
  });
  rev.addEventListener("change", () => {
    if (isRev.checked) setDraft({ ...currentDraft(), anchor: Number(rev.value) });
  });
  showNames.addEventListener("change", () => {
    updateSettings({ snapShowNames: showNames.checked });
    draw();
  });
  showAddr.addEventListener("change", () => {
    updateSettings({ snapShowAddr: showAddr.checked });
    draw();
  });
  clear.addEventListener("click", () => clearDraft());
  save.addEventListener("click", () => saveDraft(panel, name.value));
  // Setting `open` above fires a toggle too: only the user's changes count.
  if (!detached) {
    box.addEventListener("toggle", () => {
      if (box.open !== (settings.snapSavedOpen === true)) updateSettings({ snapSavedOpen: box.open });
    });
  }
  return ctrl;
}

function buildList(panel, draft) {
  const doc = panel.doc;
  const list = el(doc, "div", "snap-list");
  if (draft.entries.length === 0) {
    list.appendChild(el(doc, "p", "snap-empty dim", t("snap.empty")));
    return list;
  }
  const show = { showNames: settings.snapShowNames !== false, showAddr: settings.snapShowAddr !== false };
  draft.entries.forEach((e, i) => {
    const row = list.appendChild(el(doc, "div", "snap-row"));
    row.dataset.i = String(i);
    row.appendChild(el(doc, "span", "snap-idx", `${i + 1}.`));
    const main = row.appendChild(el(doc, "div", "snap-main"));
    const title = main.appendChild(el(doc, "div", "snap-title", entryTitle(e)));
    title.title = entryTip(e);
    const parts = metaParts(e, names, show, formatInt);
    if (parts.length > 0) {
      const meta = main.appendChild(el(doc, "div", "snap-meta small dim"));
      for (const p of parts) meta.appendChild(el(doc, "span", "", p));
    }
    row.appendChild(el(doc, "span", "tag snap-lane", e.lane));
    const tools = row.appendChild(el(doc, "span", "snap-tools"));
    const go = tools.appendChild(button(doc, "icon-btn snap-go", { iconName: "workspace", title: t("snap.go") }));
    const up = tools.appendChild(button(doc, "icon-btn snap-up", { iconName: "up", title: t("snap.up") }));
    const down = tools.appendChild(button(doc, "icon-btn snap-down", { iconName: "down", title: t("snap.down") }));
    const del = tools.appendChild(button(doc, "icon-btn snap-del", { iconName: "trash", title: t("snap.remove") }));
    go.addEventListener("click", () => emitTo("main", "orvalin:open", { realm: e.realm, u: e.u, v: e.v }).catch(() => {}));
    up.addEventListener("click", () => move(i, -1));
    down.addEventListener("click", () => move(i, 1));
    del.addEventListener("click", () => setDraft(withoutEntry(currentDraft(), i)));
  });
  return list;
}

function move(i, dir) {
  const next = movedEntry(currentDraft(), i, dir);
  if (next !== null) setDraft(next);
}

// ---- the saved snapshots ----

// The list of the saved revisions of project u with their controls.
export function savedSnapshotsList(doc, u, snapshots) {
  const box = el(doc, "div", "snap-saved");
  const rows = savedRows(snapshots);
  if (rows.length === 0) {
    box.appendChild(el(doc, "p", "snap-saved-none small dim", t("snap.saved.none")));
    return box;
  }
  const content = settings.snapExport?.content === "index" ? "index" : "text";
  for (const r of rows) {
    const row = box.appendChild(el(doc, "div", "snap-saved-row"));
    const text = row.appendChild(el(doc, "div", "snap-saved-text"));
    text.appendChild(el(doc, "b", "snap-saved-name", r.name));
    text.appendChild(el(doc, "span", "snap-saved-rev", t("snap.rev", { n: r.n })));
    text.appendChild(el(doc, "span", "snap-saved-entries dim", plural("common.entries", r.entries)));
    if (r.parts > 1) text.appendChild(el(doc, "span", "snap-saved-parts dim", plural("common.parts", r.parts)));
    const tools = row.appendChild(el(doc, "div", "snap-saved-tools"));
    const load = tools.appendChild(button(doc, "link snap-load", { text: t("snap.load") }));
    const kind = tools.appendChild(el(doc, "select", "snap-exp-kind"));
    kind.title = t("snap.exportKind.title");
    for (const value of ["text", "index"]) {
      const o = kind.appendChild(el(doc, "option", "", t("snap.exportKind." + value)));
      o.value = value;
    }
    kind.value = content;
    const exp = tools.appendChild(button(doc, "btn small snap-export", { text: t("snap.export") }));
    load.addEventListener("click", () => loadRevision(u, r));
    kind.addEventListener("change", () => setExportKind(doc, kind.value));
    exp.addEventListener("click", () => exportRevision(u, r, exp));
  }
  return box;
}

// Fills a workspace snapshot viewer's element with project u's saved list;
// the same u is not read again unless the panel is refreshed.
export async function showSavedSnapshots(element, u) {
  if (viewers.get(element) === u) return;
  viewers.set(element, u);
  const snapshots = await listSnapshots(u);
  if (viewers.get(element) !== u) return;
  element.replaceChildren(savedSnapshotsList(element.ownerDocument, u, snapshots));
}

function refreshViewers() {
  for (const [element, u] of [...viewers]) {
    viewers.delete(element);
    if (element.isConnected) showSavedSnapshots(element, u);
  }
}

// The export options as the settings file holds them now: the export view
// of the main window sets them, and this window's copy may be older.
async function exportOptions() {
  if (!detached) return settings.snapExport;
  try {
    const file = await api.settingsLoad();
    const stored = file && typeof file === "object" ? file.snapExport : null;
    if (stored && typeof stored === "object" && !Array.isArray(stored)) return stored;
  } catch {
    // the window's copy then
  }
  return settings.snapExport;
}

async function setExportKind(doc, content) {
  const value = content === "index" ? "index" : "text";
  const options = await exportOptions();
  updateSettings({ snapExport: { ...(options ?? {}), content: value } });
  for (const s of doc.querySelectorAll(".snap-exp-kind")) s.value = value;
}

async function loadRevision(u, row) {
  let got;
  try {
    got = await api.snapshotGet(u, row.v);
  } catch (e) {
    toast(errorMessage(e), "error", 8000);
    return;
  }
  await revealBar();
  setDraft(loadedDraft(u, row.anchor, got));
  layout();
}

async function exportRevision(u, row, b) {
  const plan = exportPlan(await exportOptions(), row.name, t);
  let path;
  try {
    path = await saveDialog({ defaultPath: plan.fileName, filters: [plan.filter] });
  } catch (e) {
    toast(errorMessage(e), "error", 15000);
    return;
  }
  if (typeof path !== "string" || path === "") return;
  b.disabled = true;
  try {
    const r = await api.snapshotExport(u, row.v, path, plan.index);
    toast(
      t("snap.exported", {
        entries: plural("common.entries", Number(r?.entries) || 0),
        size: formatBytes(Number(r?.bytes) || 0),
        ms: formatMs(Math.round(Number(r?.ms) || 0)),
      }),
      "ok",
      8000,
    );
  } catch (e) {
    toast(errorMessage(e), "error", 15000);
  } finally {
    b.disabled = false;
  }
}

// ---- projects, clearing, saving ----

async function createProject(panel, b, short) {
  b.disabled = true;
  let u;
  try {
    u = await api.snapshotProjectCreate(short, "");
  } catch (e) {
    toast(errorMessage(e), "error", 8000);
    b.disabled = false;
    return;
  }
  panel.newpOpen = false;
  panel.newpText = "";
  await loadProjects();
  if (Number.isSafeInteger(u) && u >= 1) setDraft(withProject(currentDraft(), u));
  else draw();
}

async function clearDraft() {
  const yes = await confirmDialog(t("snap.clear.confirm"), { kind: "warning", ok: t("snap.clear"), cancel: t("common.cancel") });
  if (yes) setDraft(clearedDraft(currentDraft()));
}

async function saveDraft(panel, typedName) {
  if (panel.saving) return;
  const draft = currentDraft();
  if (draft.entries.length === 0) return;
  // The name as typed counts, even when its change has not been taken yet.
  const name = String(typedName ?? draft.name).trim();
  panel.saving = true;
  for (const b of panel.root.querySelectorAll(".snap-save")) b.disabled = true;
  let saved;
  try {
    saved = await api.snapshotSave(draft.u, name, draft.anchor, refsOf(draft));
  } catch (e) {
    toast(errorMessage(e), "error", 15000);
    panel.saving = false;
    draw();
    return;
  }
  panel.saving = false;
  const stored = String(saved?.name ?? "");
  const frozen = Number(saved?.frozen) || 0;
  toast(frozen > 0 ? plural("snap.saved.frozen", frozen, { name: stored }) : t("snap.saved.ok", { name: stored }), "ok", 9000);
  realmNames.clear();
  shortNames.clear();
  refreshViewers();
  await loadProjects();
  setDraft(clearedDraft(currentDraft()));
  if (!detached) await refreshStatus();
  layout();
}

// ---- the snapshot window ----

async function keepAbove(on) {
  try {
    await (await currentWindow()).setAlwaysOnTop(on);
  } catch {
    // the window manager decides
  }
}

function flipPin(pin) {
  const on = !pinnedFrom(readLocal(PIN_KEY));
  writeLocal(PIN_KEY, on ? "1" : "0");
  pin.classList.toggle("on", on);
  keepAbove(on);
}

// The page of the snapshot window: the panel fills it, controls on the
// left, the list on the right.
export async function startSnapshotWindow(root) {
  detached = true;
  keepAbove(pinnedFrom(readLocal(PIN_KEY)));
  let info = null;
  try {
    info = await api.sessionInfo();
  } catch {
    info = null;
  }
  windowMode = typeof info?.mode === "string" ? info.mode : "";
  memoryDraft = normDraft(settings.snapDraft);
  root.className = "snapshot-window";
  const panel = el(root.ownerDocument, "div", "snap-panel detached");
  root.replaceChildren(panel);
  listen(DRAFT_EVENT, (payload) => {
    memoryDraft = normDraft(payload);
    draw();
  });
  listen("orvalin:changed", () => refreshSnapshotPanel());
  await mountSnapshotPanel(panel, () => {});
}
