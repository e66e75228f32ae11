// The outline view: the anchors of one u-Bahn as a tree of levels 1 to 6,
// reordered and re-levelled here and stored as the u-Bahn's outline, or
// exported in this order as one Markdown file. The stored outline is only
// replaced when it is still the one that was loaded: its stamp goes back
// with every save, so a change made elsewhere meanwhile is refused and the
// edited list stays for the user to decide.

import { currentSession, currentView } from "../app.js";
import { api } from "../core/api.js";
import { confirmDialog, saveDialog, withBusy } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatBytes, formatDuration } from "../core/format.js";
import { settings } from "../core/settings.js";
import { toast } from "../core/toast.js";
import { deleteAnchorAt, goToAddress } from "../editor/workspace.js";
import { icon } from "../editor/icons.js";
import { plural, translate as t } from "../texts/texts.js";
import { allowedMoves, applyMove, exportFileName } from "./outline_rules.js";

const MODES = ["single", "client", "offline", "server", "mirror"];
const MOVES = ["up", "down", "left", "right"];
const MOVE_ICONS = { up: "up", down: "down", left: "left", right: "right" };
const ALT_KEYS = { ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right" };

const blank = (s) => typeof s !== "string" || s.trim() === "";
const list = (value) => (Array.isArray(value) ? value : []);

// The mounted view's state, or null before the first mount.
let S = null;

const mode = () => currentSession()?.mode ?? null;
const isArchive = () => !blank(currentSession()?.archive ?? null);
// Mirror folders, backup archives and offline clients have no server to
// store an outline on; they can still read and export it.
const editable = () => !(mode() === "mirror" || mode() === "offline" || isArchive());
const keepsDrafts = () => mode() === "client" || mode() === "offline";

function lines() {
  const n = Number(settings.outlineLines);
  return Number.isSafeInteger(n) && n >= 0 ? n : 1;
}

function el(tag, className, text) {
  return textElement(S.doc, tag, className, text);
}

function button(className, key, { accent = false, title = null } = {}) {
  const b = el("button", "btn small" + (accent ? " accent" : "") + " " + className, t(key));
  b.type = "button";
  if (title) b.title = t(title);
  return b;
}

function iconButton(className, iconName, titleKey) {
  const b = el("button", "icon-btn " + className);
  b.type = "button";
  b.title = t(titleKey);
  b.setAttribute("aria-label", t(titleKey));
  b.appendChild(icon(iconName, 15, S.doc));
  return b;
}

function labelled(labelKey, control) {
  const f = el("label", "field");
  f.append(el("span", "", t(labelKey)), control);
  return f;
}

// ---- the view object ----

export const outlineView = Object.freeze({
  id: "outline",
  label: "nav.outline",
  icon: "outline",
  modes: MODES,
  mount: (box) => mount(box),
  activate: () => activate(),
  leave: () => leave(),
  serverChanged: (change) => serverChanged(change),
});

function mount(box) {
  const doc = box.ownerDocument;
  S = {
    doc,
    box,
    realm: 0,
    u: 1,
    picked: false,
    realms: [],
    ubahns: [],
    entries: [],
    expect: "",
    stored: false,
    dirty: false,
    selected: -1,
    moved: -1,
    run: 0,
    ui: {},
  };
  const page = el("div", "page outline");
  page.appendChild(el("h1", "", t("nav.outline")));

  const realmSel = el("select", "ol-realm");
  const uSel = el("select", "ol-u");
  const pick = el("div", "row ol-pick");
  pick.append(labelled("ws.realm", realmSel), labelled("ws.u.label", uSel));

  const ro = el("p", "ol-ro small dim", t("ol.readonly"));
  const state = el("span", "ol-state");
  const save = button("ol-save", "ol.save", { accent: true });
  const discard = button("ol-discard", "ol.discard");
  const reset = button("ol-reset", "ol.reset", { title: "ol.reset.title" });
  const exp = button("ol-export", "ol.export", { title: "ol.export.title" });
  const bar = el("div", "row ol-bar");
  bar.append(state, el("span", "grow"), save, discard, reset, exp);

  const rows = el("div", "ol-list");
  rows.tabIndex = 0;
  const empty = el("p", "ol-empty dim");

  const card = el("section", "card ol-card");
  card.append(pick, ro, bar, rows, empty);
  page.appendChild(card);
  box.appendChild(page);
  S.ui = { realmSel, uSel, ro, state, save, discard, reset, exp, rows, empty };

  realmSel.addEventListener("change", () => switchTo(Number(realmSel.value), null));
  uSel.addEventListener("change", () => switchTo(S.realm, Number(uSel.value)));
  save.addEventListener("click", () => busy(save, () => saveOutline(true)));
  discard.addEventListener("click", () => load());
  reset.addEventListener("click", () => busy(reset, naturalOrder));
  exp.addEventListener("click", () => busy(exp, exportOutline));
  rows.addEventListener("click", onRowClick);
  rows.addEventListener("keydown", onKey);
  render();
}

// The busy state ends by enabling the button; what the list allows then
// decides again.
async function busy(b, action) {
  await withBusy(b, action);
  drawState();
}

// ---- choosing realm and u ----

function drawSelects() {
  const { realmSel, uSel } = S.ui;
  realmSel.replaceChildren();
  for (const r of S.realms) {
    const name = String(r.name ?? "");
    const o = el("option", "", `R${r.realm} · ${name}`);
    o.value = String(r.realm);
    o.title = blank(r.long) ? name : r.long;
    realmSel.appendChild(o);
  }
  realmSel.value = S.realm ? String(S.realm) : "";
  uSel.replaceChildren();
  for (const x of S.ubahns) {
    const o = el("option", "", blank(x.short) ? `U${x.u}` : `U${x.u} – ${x.short}`);
    o.value = String(x.u);
    if (!blank(x.long)) o.title = x.long;
    uSel.appendChild(o);
  }
  uSel.value = S.ubahns.length > 0 ? String(S.u) : "";
  realmSel.disabled = S.realms.length === 0;
  uSel.disabled = S.ubahns.length === 0;
}

// Lists realms and u-Bahns and settles on a realm and u among them: the
// user's pick in this visit, else the last position, else the first.
async function choose() {
  const run = S.run;
  let all = [];
  try {
    all = list(await api.realms());
  } catch {
    all = [];
  }
  const limited = keepsDrafts();
  const realms = all.filter((r) => !r.system && !r.shadowed && (!limited || r.place === "local" || r.subscribed === true));
  const listed = (n) => realms.some((r) => r.realm === n);
  let realm = S.realm;
  let u = S.u;
  const last = settings.last;
  if (!S.picked && last && typeof last === "object" && listed(last.realm)) {
    realm = last.realm;
    u = last.u;
  }
  if (!listed(realm)) realm = realms.length > 0 ? realms[0].realm : 0;
  let ubahns = [];
  if (realm) {
    try {
      ubahns = list(await api.ubahns(realm));
    } catch {
      ubahns = [];
    }
  }
  ubahns = [...ubahns].sort((a, b) => a.u - b.u);
  if (!ubahns.some((x) => x.u === u)) u = ubahns.length > 0 ? ubahns[0].u : 1;
  if (run !== S.run) return false;
  S.realms = realms;
  S.ubahns = ubahns;
  S.realm = realm;
  S.u = u;
  drawSelects();
  return true;
}

// The leave question for a switch; false keeps the current outline.
async function mayDiscard() {
  if (!S.dirty) return true;
  return confirmDialog(t("ol.leave"), { kind: "warning", ok: t("ol.discard"), cancel: t("common.cancel") });
}

async function switchTo(realm, u) {
  if (!(await mayDiscard())) {
    drawSelects();
    return;
  }
  S.dirty = false;
  S.picked = true;
  S.run++;
  S.realm = realm;
  if (u !== null) S.u = u;
  if (await choose()) await load();
}

async function activate() {
  if (S === null) return;
  S.run++;
  if (await choose()) await load();
}

// ---- loading and rendering ----

async function load() {
  const run = ++S.run;
  const { realm, u } = S;
  let got = null;
  if (realm) {
    try {
      got = await api.outlineGet(realm, u, lines());
    } catch (e) {
      if (run === S.run) toast(errorMessage(e), "error", 8000);
      got = null;
    }
  }
  if (run !== S.run) return;
  S.entries = list(got?.entries).map((e) => ({ ...e, excerpt: list(e.excerpt) }));
  S.expect = typeof got?.expect === "string" ? got.expect : "";
  S.stored = got?.stored === true;
  S.dirty = false;
  S.selected = -1;
  S.moved = -1;
  render();
}

function render() {
  drawState();
  drawRows();
}

function drawState() {
  const { ro, state, save, discard, reset, exp, empty } = S.ui;
  const can = editable();
  ro.hidden = can;
  save.disabled = !(S.dirty && can);
  discard.disabled = !S.dirty;
  reset.disabled = !(can && (S.stored || S.dirty));
  exp.disabled = S.entries.length === 0;
  state.textContent = t(S.dirty ? "ol.dirty" : S.stored ? "ol.stored" : "ol.natural");
  state.classList.toggle("warn", S.dirty);
  empty.hidden = S.entries.length > 0;
  empty.textContent = t(S.realm ? "ol.none" : "ol.pick");
}

// Rows are rebuilt in place; the view's scroller keeps its place.
function drawRows() {
  const { rows } = S.ui;
  const scroller = S.box.parentNode;
  const top = scroller ? scroller.scrollTop : 0;
  const box = S.doc.createDocumentFragment();
  S.entries.forEach((e, i) => box.appendChild(row(e, i)));
  rows.replaceChildren(box);
  rows.hidden = S.entries.length === 0;
  if (scroller) scroller.scrollTop = top;
}

function row(e, i) {
  const can = editable();
  const r = el("div", "ol-row" + (i === S.selected ? " sel" : "") + (i === S.moved ? " moved" : ""));
  r.dataset.i = String(i);
  r.style.setProperty("--lvl", String(Math.max(0, e.level - 1)));

  r.appendChild(el("span", "ol-k mono small dim", t("ol.anchor.short", { k: e.k })));
  const text = el("div", "ol-text");
  const head = el("div", "ol-head");
  const first = e.excerpt[0];
  if (lines() > 0) {
    if (blank(first)) head.appendChild(el("span", "dim", t("ol.empty")));
    else head.appendChild(el("span", "ol-title", first));
  } else {
    head.appendChild(el("span", "dim", t("ol.anchor", { k: e.k })));
  }
  if (e.heading === null || e.heading === undefined) head.appendChild(el("span", "tag ol-nohead", t("ol.noheading")));
  text.appendChild(head);
  for (const line of e.excerpt.slice(1)) text.appendChild(el("div", "ol-line small dim", line));
  r.appendChild(text);

  const level = el("span", "ol-level tag", t("ol.level.short", { n: e.level }));
  level.title = t("ol.level.title");
  r.appendChild(level);

  const tools = el("span", "ol-tools");
  const allowed = allowedMoves(S.entries, i);
  for (const move of MOVES) {
    const b = iconButton("ol-" + move, MOVE_ICONS[move], "ol." + move);
    b.dataset.move = move;
    b.disabled = !can || !allowed[move];
    tools.appendChild(b);
  }
  tools.appendChild(iconButton("ol-go", "workspace", "ol.go"));
  if (can) tools.appendChild(iconButton("ol-del", "trash", "menu.cmd.deleteAnchor"));
  r.appendChild(tools);
  return r;
}

function select(i, reveal = true) {
  S.selected = i;
  for (const r of S.ui.rows.children) r.classList.toggle("sel", Number(r.dataset.i) === i);
  const r = S.ui.rows.children[i];
  if (r && reveal) r.scrollIntoView({ block: "nearest" });
}

// ---- row actions ----

function move(i, how) {
  if (!editable()) return;
  const got = applyMove(S.entries, i, how);
  if (!got) return;
  S.entries = got.entries;
  S.dirty = true;
  S.selected = got.index;
  S.moved = got.index;
  render();
  const r = S.ui.rows.children[got.index];
  if (r) r.scrollIntoView({ block: "nearest" });
  // The pressed button is gone with the old rows; the keys go on working.
  S.ui.rows.focus({ preventScroll: true });
}

async function onRowClick(ev) {
  const r = ev.target.closest(".ol-row");
  if (!r || !S.ui.rows.contains(r)) return;
  const i = Number(r.dataset.i);
  const e = S.entries[i];
  if (!e) return;
  const b = ev.target.closest("button");
  if (b && r.contains(b)) {
    if (b.disabled) return;
    if (b.dataset.move) move(i, b.dataset.move);
    else if (b.classList.contains("ol-go")) await goToAddress({ realm: S.realm, u: S.u, v: e.v });
    else if (b.classList.contains("ol-del")) await deleteEntry(e);
    return;
  }
  select(i, false);
  S.ui.rows.focus({ preventScroll: true });
}

async function deleteEntry(e) {
  if (S.dirty) {
    toast(t("del.outlineDirty"), "error", 8000);
    return;
  }
  const title = blank(e.excerpt[0]) ? "" : e.excerpt[0];
  if (await deleteAnchorAt(S.realm, S.u, e.k, title)) await load();
}

// Only the list's own keys: a focused row button keeps its Enter.
function onKey(ev) {
  if (ev.target !== S.ui.rows || ev.ctrlKey || ev.metaKey || S.entries.length === 0) return;
  const n = S.entries.length;
  if (!ev.altKey && (ev.key === "ArrowDown" || ev.key === "ArrowUp")) {
    ev.preventDefault();
    const down = ev.key === "ArrowDown";
    const i = S.selected < 0 ? 0 : Math.min(n - 1, Math.max(0, S.selected + (down ? 1 : -1)));
    select(i);
    return;
  }
  if (S.selected < 0) return;
  const r = S.ui.rows.children[S.selected];
  if (!r) return;
  let b = null;
  if (ev.altKey && ALT_KEYS[ev.key]) b = r.querySelector(".ol-" + ALT_KEYS[ev.key]);
  else if (!ev.altKey && ev.key === "Enter") b = r.querySelector(".ol-go");
  else return;
  ev.preventDefault();
  if (b && !b.disabled) b.click();
}

// ---- save, reset, export ----

// Stores the list against the stamp it was loaded with. True on success.
async function saveOutline(reload) {
  const { realm, u } = S;
  const entries = S.entries.map((e) => ({ k: e.k, level: e.level }));
  try {
    const stamp = await api.outlineSet(realm, u, entries, S.expect);
    if (typeof stamp === "string") S.expect = stamp;
  } catch (e) {
    toast(errorMessage(e), "error", 12000);
    return false;
  }
  toast(t("ol.saved"), "ok", 4000);
  S.dirty = false;
  if (reload) await load();
  return true;
}

async function naturalOrder() {
  const yes = await confirmDialog(t("ol.reset.confirm"), { kind: "warning", ok: t("ol.reset"), cancel: t("common.cancel") });
  if (!yes) return;
  try {
    await api.outlineSet(S.realm, S.u, [], S.expect);
  } catch (e) {
    toast(errorMessage(e), "error", 12000);
    return;
  }
  toast(t("ol.reset.done"), "ok", 4000);
  await load();
}

async function exportOutline() {
  if (S.dirty) {
    toast(t("ol.export.dirty"), "error", 6000);
    return;
  }
  const { realm, u } = S;
  const uSel = S.ui.uSel;
  const option = uSel.options[uSel.selectedIndex];
  const name = exportFileName(option ? option.textContent : "", u);
  let path;
  try {
    path = await saveDialog({ defaultPath: name, filters: [{ name: "Markdown", extensions: ["md"] }] });
  } catch (e) {
    toast(errorMessage(e), "error", 15000);
    return;
  }
  if (typeof path !== "string" || path === "") return;
  try {
    const r = await api.outlineExport(realm, u, path);
    toast(
      t("ol.exported", {
        anchors: plural("common.anchors", r.entries),
        size: formatBytes(r.bytes),
        ms: formatDuration(Math.round(r.ms)),
        adjusted: plural("ol.exported.adjusted", r.adjusted),
        k: r.kept,
      }),
      "ok",
      12000,
    );
  } catch (e) {
    toast(errorMessage(e), "error", 15000);
  }
}

// ---- leaving and changes from elsewhere ----

async function leave() {
  if (S === null) return;
  if (S.dirty) {
    const yes = await confirmDialog(t("ol.leave.save"), { kind: "warning", ok: t("ol.save"), cancel: t("ol.discard") });
    if (yes) await saveOutline(false);
  }
  S.dirty = false;
  S.picked = false;
}

async function serverChanged(change) {
  if (S === null || S.dirty || !S.realm || !change || typeof change !== "object") return;
  if (currentView() !== "outline" || S.box.hidden) return;
  const cells = list(change.cells);
  if (cells.some((c) => c && c.realm === S.realm && c.u === S.u)) await load();
}
