// The comparison window: two sides, each a u-Bahn of the open store or of
// a package file (read, never loaded), compared entry by entry; a click
// shows one entry's changed lines with some context, a double click opens
// the entry in a workspace window.

import { api } from "../core/api.js";
import { openDialog } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatBytes, formatInt } from "../core/format.js";
import { readLocal, writeLocal } from "../core/settings.js";
import { currentWindow, emitTo, listen, windowByLabel } from "../core/shell.js";
import { icon } from "../editor/icons.js";
import { openRoutedWindow } from "../shell/routes.js";
import { translate as t } from "../texts/texts.js";
import {
  lineKind, lineSign, openPlace, pickU, showsPackageList, sideArg, sideReady, sizeText, storeSide, summaryCounts,
  swapped, withGaps,
} from "./compare_rules.js";

export const COMPARE_WINDOW = "compare";
const PIN_KEY = "orvalin.cmp.pin";
const SIDES = ["left", "right"];

const whole = (n) => Number.isSafeInteger(n) && n >= 1;
const blank = (s) => typeof s !== "string" || s.trim() === "";
const listOf = (x) => (Array.isArray(x) ? x : []);

// The window's state, or null before its page has started.
let C = null;

// Opens the window with {realm, u} as its left side, or gives an open one
// that left side and focuses it.
export async function openComparisonWindow(left = null) {
  const given = left && whole(left.realm) && whole(left.u) ? { realm: left.realm, u: left.u } : null;
  try {
    const w = await windowByLabel(COMPARE_WINDOW);
    if (w) {
      if (given) await emitTo(COMPARE_WINDOW, "orvalin:compare-left", given);
      await w.setFocus();
      return;
    }
    await openRoutedWindow(COMPARE_WINDOW, given ? `#vergleich/${given.realm}/${given.u}` : "#vergleich");
  } catch (e) {
    console.error("comparison window:", e);
  }
}

function el(tag, cls, text) {
  return textElement(C.doc, tag, cls, text);
}

function button(cls, { text = null, iconName = null, title = null } = {}) {
  const b = el("button", cls);
  b.type = "button";
  if (iconName) b.appendChild(icon(iconName, 16, C.doc));
  if (text !== null) b.appendChild(el("span", "", text));
  if (title !== null) {
    b.setAttribute("title", title);
    if (text === null) b.setAttribute("aria-label", title);
  }
  return b;
}

function option(select, value, text) {
  const o = el("option", "", text);
  o.value = String(value);
  select.appendChild(o);
  return o;
}

// ---- the page ----

export async function startComparisonWindow(root, route = {}) {
  const doc = root.ownerDocument;
  C = {
    doc,
    sides: { left: storeSide(), right: storeSide() },
    realms: [],
    result: null,
    run: 0,
    focus: "main",
    ui: { sides: {} },
  };
  root.className = "search-window diff-window cmp-window";
  root.replaceChildren(buildPage());
  const pinned = readLocal(PIN_KEY) === "1";
  C.ui.pin.classList.toggle("on", pinned);
  if (pinned) keepAbove(true);

  listen("orvalin:ws-focus", (p) => {
    if (p && typeof p === "object" && typeof p.label === "string" && p.label !== "") C.focus = p.label;
  });
  listen("orvalin:compare-left", (p) => {
    if (p && typeof p === "object" && whole(p.realm) && whole(p.u)) setLeft(p.realm, p.u);
  });

  await loadRealms();
  const start = route?.ubahn && whole(route.ubahn.realm) ? route.ubahn : null;
  const realm = start ? start.realm : C.realms[0]?.realm ?? 0;
  C.sides.left = storeSide(realm, start ? start.u : 1);
  C.sides.right = storeSide(realm, 0);
  await fillUbahns("left");
  await fillUbahns("right");
  drawSides();
}

async function loadRealms() {
  let list = [];
  try {
    list = listOf(await api.realms());
  } catch {
    list = [];
  }
  C.realms = list.filter((r) => r && !r.system && !r.shadowed && whole(r.realm));
}

// The store's u-Bahns of a side's realm; the side's u settles among them.
async function fillUbahns(which) {
  const side = C.sides[which];
  const realm = side.realm;
  let list = [];
  if (whole(realm)) {
    try {
      list = listOf(await api.ubahns(realm));
    } catch {
      list = [];
    }
  }
  // A later choice for this side wins.
  if (C.sides[which] !== side) return;
  const ubahns = list.filter((x) => x && whole(x.u)).sort((a, b) => a.u - b.u);
  C.sides[which] = { ...side, ubahns, u: pickU(ubahns, side.u, which === "right") };
}

async function setLeft(realm, u) {
  C.sides.left = { ...C.sides.left, kind: "ubahn", realm, u };
  await fillUbahns("left");
  drawSides();
}

function buildPage() {
  const ui = C.ui;
  const page = el("div", "cmp-page");

  const head = page.appendChild(el("div", "df-head"));
  const h = head.appendChild(el("h1", "cmp-heading"));
  h.appendChild(icon("diff", 18, C.doc));
  h.appendChild(el("span", "", t("cmp.title")));
  head.appendChild(el("span", "grow"));
  ui.pin = head.appendChild(button("icon-btn sw-pin cmp-pin", { iconName: "pin", title: t("search.pin") }));
  ui.pin.addEventListener("click", flipPin);

  const sides = page.appendChild(el("div", "cmp-sides"));
  sides.appendChild(buildSide("left"));
  ui.swap = sides.appendChild(button("btn cmp-swap", { text: "⇄", title: t("cmp.swap") }));
  ui.swap.addEventListener("click", swap);
  sides.appendChild(buildSide("right"));

  const actions = page.appendChild(el("div", "cmp-actions"));
  ui.run = actions.appendChild(button("btn accent cmp-run", { text: t("cmp.run") }));
  ui.run.addEventListener("click", compare);
  actions.appendChild(el("span", "cmp-hint small dim", t("cmp.hint")));

  ui.summary = page.appendChild(el("div", "cmp-summary"));
  ui.summary.hidden = true;
  ui.list = page.appendChild(el("div", "cmp-list"));
  ui.list.tabIndex = 0;
  ui.list.addEventListener("click", onListClick);
  ui.list.addEventListener("dblclick", onListDouble);
  return page;
}

function buildSide(which) {
  const s = {};
  C.ui.sides[which] = s;
  const box = el("div", "cmp-side");
  box.dataset.side = which;
  const head = box.appendChild(el("div", "cmp-side-head"));
  head.appendChild(el("span", "cmp-side-title", t(which === "left" ? "cmp.left" : "cmp.right")));
  const kind = head.appendChild(el("div", "seg cmp-kind"));
  s.kinds = {};
  for (const [value, key] of [["ubahn", "cmp.src.db"], ["package", "cmp.src.pkg"]]) {
    const b = kind.appendChild(button("btn small", { text: t(key) }));
    b.dataset.kind = value;
    b.addEventListener("click", () => {
      C.sides[which] = { ...C.sides[which], kind: value };
      drawSides();
    });
    s.kinds[value] = b;
  }

  s.db = box.appendChild(el("div", "cmp-db"));
  s.realm = s.db.appendChild(el("select", "cmp-realm"));
  s.u = s.db.appendChild(el("select", "cmp-u"));
  s.realm.addEventListener("change", async () => {
    C.sides[which] = { ...C.sides[which], realm: Number(s.realm.value), u: 0 };
    drawSides();
    await fillUbahns(which);
    drawSides();
  });
  s.u.addEventListener("change", () => {
    C.sides[which] = { ...C.sides[which], u: Number(s.u.value) };
  });

  s.pkg = box.appendChild(el("div", "cmp-pkg"));
  s.file = s.pkg.appendChild(button("btn small cmp-file", { text: t("cmp.pick") }));
  s.pu = s.pkg.appendChild(el("select", "cmp-pu"));
  s.file.addEventListener("click", () => chooseFile(which));
  s.pu.addEventListener("change", () => {
    C.sides[which] = { ...C.sides[which], pu: Number(s.pu.value) };
  });

  s.path = box.appendChild(el("div", "cmp-path small mono"));
  return box;
}

function drawSides() {
  for (const which of SIDES) drawSide(which);
}

function drawSide(which) {
  const side = C.sides[which];
  const s = C.ui.sides[which];
  const pkg = side.kind === "package";
  for (const [value, b] of Object.entries(s.kinds)) b.classList.toggle("on", value === side.kind);
  s.db.hidden = pkg;
  s.pkg.hidden = !pkg;
  s.path.hidden = !pkg;

  s.realm.replaceChildren();
  const realms = [...C.realms];
  if (whole(side.realm) && !realms.some((r) => r.realm === side.realm)) realms.push({ realm: side.realm, name: "" });
  for (const r of realms) option(s.realm, r.realm, `R${r.realm} · ${String(r.name ?? "")}`);
  s.realm.value = whole(side.realm) ? String(side.realm) : "";

  s.u.replaceChildren();
  for (const x of side.ubahns) option(s.u, x.u, blank(x.short) ? `U${x.u}` : `U${x.u} – ${x.short}`);
  s.u.value = whole(side.u) ? String(side.u) : "";

  s.pu.replaceChildren();
  for (const x of side.ulist) option(s.pu, x.u, blank(x.short) ? `U${x.u}` : `U${x.u} – ${x.short}`);
  s.pu.value = String(side.pu);
  s.pu.hidden = !showsPackageList(side);
  s.path.textContent = blank(side.path) ? t("cmp.pkg.none") : side.path;
}

async function chooseFile(which) {
  let path;
  try {
    path = await openDialog({ filters: [{ name: "Orvalin", extensions: ["ovlp"] }] });
  } catch (e) {
    say(errorMessage(e));
    return;
  }
  if (typeof path !== "string" || path === "") return;
  let info;
  try {
    info = await api.packageInfo(path);
  } catch (e) {
    say(errorMessage(e));
    return;
  }
  const ulist = listOf(info?.ulist).filter((x) => x && whole(x.u));
  C.sides[which] = { ...C.sides[which], path, ulist, pu: ulist.length > 0 ? ulist[0].u : 0 };
  drawSides();
}

async function swap() {
  C.sides = swapped(C.sides);
  drawSides();
  await Promise.all(SIDES.filter((w) => C.sides[w].kind === "ubahn").map((w) => fillUbahns(w)));
  drawSides();
}

// ---- comparing ----

function say(text) {
  C.ui.summary.textContent = text;
  C.ui.summary.hidden = text === "";
}

async function compare() {
  const { left, right } = C.sides;
  if (!sideReady(left) || !sideReady(right)) {
    say(t("cmp.need"));
    return;
  }
  const run = ++C.run;
  C.ui.list.replaceChildren(el("p", "cmp-busy dim", "…"));
  let result;
  try {
    result = await api.compareRun(sideArg(left), sideArg(right));
  } catch (e) {
    if (run !== C.run) return;
    C.result = null;
    C.ui.list.replaceChildren();
    say(errorMessage(e));
    return;
  }
  if (run !== C.run) return;
  // The sides as compared: a double click opens what was compared.
  C.result = { ...(result ?? {}), left, right };
  const counts = summaryCounts(result);
  if (counts === null) {
    say(t("cmp.none", { same: formatInt(Number(result?.same) || 0) }));
  } else {
    const f = Object.fromEntries(Object.entries(counts).map(([k, v]) => [k, formatInt(v)]));
    say(t("cmp.summary", f));
  }
  drawResult();
}

function chip(status) {
  return el("span", `cmp-chip cmp-${status}`, t("cmp.status." + status));
}

function drawResult() {
  const box = C.doc.createDocumentFragment();
  const entries = listOf(C.result?.entries);
  entries.forEach((e, i) => {
    const row = box.appendChild(el("div", "cmp-row"));
    row.dataset.i = String(i);
    row.appendChild(chip(e.status));
    row.appendChild(el("span", "cmp-where", t("cmp.anchor", { k: e.k, n: e.n, lane: e.lane })));
    row.appendChild(el("span", "cmp-title", String(e.title ?? "")));
    const count = row.appendChild(el("span", "cmp-count"));
    if (e.added > 0) count.appendChild(el("span", "cmp-add", "+" + formatInt(e.added)));
    if (e.removed > 0) count.appendChild(el("span", "cmp-del", "−" + formatInt(e.removed)));
    const detail = box.appendChild(el("div", "cmp-detail"));
    detail.dataset.i = String(i);
    detail.hidden = true;
  });
  const attachments = listOf(C.result?.attachments);
  if (attachments.length > 0) {
    const att = box.appendChild(el("div", "cmp-att"));
    att.appendChild(el("div", "cmp-att-title", t("cmp.att.title")));
    for (const a of attachments) {
      const row = att.appendChild(el("div", "cmp-att-row"));
      row.appendChild(chip(a.status));
      row.appendChild(icon("clip", 14, C.doc));
      row.appendChild(el("span", "cmp-att-name", String(a.name ?? "")));
      row.appendChild(el("span", "cmp-att-size dim", `${sizeText(a.size_left, formatBytes)} → ${sizeText(a.size_right, formatBytes)}`));
    }
  }
  C.ui.list.replaceChildren(box);
}

function rowOf(ev) {
  const row = ev.target instanceof Element ? ev.target.closest(".cmp-row") : null;
  return row && C.ui.list.contains(row) ? row : null;
}

async function onListClick(ev) {
  const row = rowOf(ev);
  // The second click of a double click opens; it does not fold the lines.
  if (!row || ev.detail > 1) return;
  const i = Number(row.dataset.i);
  const entry = listOf(C.result?.entries)[i];
  if (!entry) return;
  for (const r of C.ui.list.querySelectorAll(".cmp-row.sel")) r.classList.remove("sel");
  row.classList.add("sel");
  const detail = row.nextElementSibling;
  if (!detail || !detail.classList.contains("cmp-detail")) return;
  if (!detail.hidden) {
    detail.hidden = true;
    return;
  }
  const result = C.result;
  let lines;
  try {
    lines = listOf((await api.compareDetail(entry.v, entry.lane))?.lines);
  } catch (e) {
    if (C.result !== result) return;
    detail.replaceChildren(el("div", "cmp-detail-error err", errorMessage(e)));
    detail.hidden = false;
    return;
  }
  if (C.result !== result) return;
  detail.replaceChildren(linesBox(lines));
  detail.hidden = false;
}

function linesBox(lines) {
  const box = C.doc.createDocumentFragment();
  for (const item of withGaps(lines)) {
    if (item.gap !== undefined) {
      box.appendChild(el("div", "cmp-gap", t("cmp.sameLines", { n: formatInt(item.gap) })));
      continue;
    }
    const l = item.line;
    const kind = lineKind(l.op);
    const line = box.appendChild(el("div", `cmp-l cmp-l-${kind}`));
    line.appendChild(el("span", "cmp-ln", l.left === null || l.left === undefined ? "" : String(l.left)));
    line.appendChild(el("span", "cmp-ln", l.right === null || l.right === undefined ? "" : String(l.right)));
    line.appendChild(el("span", "cmp-sign", lineSign(l.op)));
    const text = String(l.text ?? "");
    line.appendChild(el("span", "cmp-text", text === "" ? "\u00a0" : text));
  }
  return box;
}

async function onListDouble(ev) {
  const row = rowOf(ev);
  if (!row || !C.result) return;
  const entry = listOf(C.result.entries)[Number(row.dataset.i)];
  if (!entry) return;
  const place = openPlace(entry, C.result.left, C.result.right);
  if (place === null) return;
  let target = "main";
  try {
    if (C.focus !== "main" && (await windowByLabel(C.focus))) target = C.focus;
  } catch {
    target = "main";
  }
  const hit = { realm: place.realm, u: place.u, v: entry.v, lane: entry.lane, kind: "text", marks: [] };
  await emitTo(target, "orvalin:search-open", hit).catch(() => {});
}

// ---- always on top ----

async function keepAbove(on) {
  try {
    await (await currentWindow()).setAlwaysOnTop(on);
  } catch {
    // the window manager decides
  }
}

function flipPin() {
  const on = readLocal(PIN_KEY) !== "1";
  writeLocal(PIN_KEY, on ? "1" : "0");
  C.ui.pin.classList.toggle("on", on);
  keepAbove(on);
}
