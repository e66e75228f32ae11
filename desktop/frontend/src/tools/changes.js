// The changes window: what changed in a period, grouped by u-Bahn, filtered
// by kind, realm and author, with the current text of a changed cell on
// demand. Every successful query tells the main window how far the user has
// looked, which the workspace's badge counts from.
//
// A period can hold tens of thousands of rows. The list is drawn in chunks:
// the first screen at once, the rest when a chunk's end comes near the view.

import { api } from "../core/api.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatInt } from "../core/format.js";
import { keyCombo, keyLabel } from "../core/keys.js";
import { readLocalJson, settings, writeLocalJson } from "../core/settings.js";
import { currentWindow, emit, emitTo, listen, windowByLabel } from "../core/shell.js";
import { icon } from "../editor/icons.js";
import { renderMarkdown } from "../editor/render.js";
import { openRoutedWindow } from "../shell/routes.js";
import { plural, translate as t } from "../texts/texts.js";
import {
  PERIODS,
  KINDS,
  SNAPSHOT_REALM,
  buildQuery,
  cellText,
  countLine,
  cutText,
  expandable,
  groupLabel,
  groupRows,
  iconOf,
  localDate,
  noteLine,
  openHit,
  placeParts,
  position,
  rangeBad,
  rowIdentity,
  rowTitle,
  seenAfter,
  seenMark,
  sessionKey,
  stepIndex,
  timeText,
  whoText,
  windowRows,
} from "./changes_rules.js";

const LABEL = "diff";
const FRAGMENT = "#diff";
const STORE = "orvalin.diff.";
const CHANGED_DELAY_MS = 800;
// Lines (group heads and rows) drawn at once: the first screen, then per
// step while scrolling.
const FIRST_LINES = 120;
const MORE_LINES = 200;
// How far below the view the next chunk is drawn.
const AHEAD_PX = 800;

// Focuses the window, or opens it.
export async function openChangesWindow() {
  try {
    await openRoutedWindow(LABEL, FRAGMENT);
  } catch (e) {
    console.error("Changes window:", e);
  }
}

export async function closeChangesWindow() {
  try {
    const w = await windowByLabel(LABEL);
    if (w) await w.close();
  } catch {
    // gone already
  }
}

const stored = (name, fallback) => readLocalJson(STORE + name, fallback);
const store = (name, value) => writeLocalJson(STORE + name, value);

function button(doc, className, { text, iconName, title } = {}) {
  const b = textElement(doc, "button", className);
  b.type = "button";
  if (iconName) b.appendChild(icon(iconName, 16, doc));
  if (text !== undefined) b.appendChild(doc.createTextNode(text));
  if (title) b.title = title;
  return b;
}

function check(doc, className, text) {
  const label = textElement(doc, "label", "check");
  const box = textElement(doc, "input", className);
  box.type = "checkbox";
  label.append(box, text);
  return { label, box };
}

function dateField(doc, className, text) {
  const label = textElement(doc, "label", "df-date");
  label.appendChild(textElement(doc, "span", "", text));
  const input = textElement(doc, "input", className);
  input.type = "date";
  label.appendChild(input);
  return { label, input };
}

function buildPage(doc) {
  const ui = {};
  const win = (ui.win = textElement(doc, "div", "search-window diff-window"));

  const head = win.appendChild(textElement(doc, "div", "df-head"));
  const h = head.appendChild(textElement(doc, "h1", "df-heading"));
  h.append(icon("diff", 20, doc), t("diff.title"));
  head.appendChild(textElement(doc, "div", "grow"));
  ui.refresh = head.appendChild(button(doc, "icon-btn df-refresh", { iconName: "refresh", title: t("diff.refresh", { key: keyLabel("Mod-r") }) }));
  ui.pin = head.appendChild(button(doc, "icon-btn sw-pin", { iconName: "pin", title: t("search.pin") }));

  win.appendChild(textElement(doc, "div", "df-section", t("diff.period")));
  ui.periods = win.appendChild(textElement(doc, "div", "df-periods chips"));
  for (const p of PERIODS) {
    const b = ui.periods.appendChild(button(doc, "chip", { text: t("diff.period." + p) }));
    b.dataset.period = p;
  }
  ui.range = win.appendChild(textElement(doc, "div", "df-range"));
  const from = dateField(doc, "df-from", t("diff.from"));
  const to = dateField(doc, "df-to", t("diff.to"));
  ui.from = from.input;
  ui.to = to.input;
  ui.range.append(from.label, to.label);

  ui.kinds = win.appendChild(textElement(doc, "div", "df-kinds chips"));
  for (const k of KINDS) {
    const b = ui.kinds.appendChild(button(doc, "chip", { text: t(k === "" ? "diff.kind.all" : "diff.kind." + k) }));
    b.dataset.kind = k;
  }

  const opts = win.appendChild(textElement(doc, "div", "sw-opts"));
  const noSelf = check(doc, "df-noself", t("diff.noSelf"));
  const onlySelf = check(doc, "df-onlyself", t("diff.onlySelf"));
  ui.noSelf = noSelf.box;
  ui.onlySelf = onlySelf.box;
  opts.append(noSelf.label, onlySelf.label);
  const realmLabel = opts.appendChild(textElement(doc, "label", "df-realm-l"));
  realmLabel.appendChild(textElement(doc, "span", "", t("ws.realm")));
  ui.realm = realmLabel.appendChild(textElement(doc, "select", "df-realm"));
  ui.realm.appendChild(textElement(doc, "option", "", t("diff.realm.all"))).value = "0";

  const status = win.appendChild(textElement(doc, "div", "df-status"));
  ui.count = status.appendChild(textElement(doc, "span", "sw-count"));
  status.appendChild(textElement(doc, "div", "grow"));
  ui.allOpen = status.appendChild(button(doc, "link-btn df-all-open", { text: t("diff.expandAll") }));
  ui.allClose = status.appendChild(button(doc, "link-btn df-all-close", { text: t("diff.collapseAll") }));
  ui.prev = status.appendChild(button(doc, "icon-btn df-prev", { iconName: "up", title: t("diff.prev", { key: keyLabel("Shift-F3") }) }));
  ui.pos = status.appendChild(textElement(doc, "span", "df-pos", "–"));
  ui.next = status.appendChild(button(doc, "icon-btn df-next", { iconName: "down", title: t("diff.next") }));

  ui.note = win.appendChild(textElement(doc, "div", "df-note"));
  ui.note.hidden = true;
  ui.list = win.appendChild(textElement(doc, "div", "df-list"));
  ui.list.tabIndex = 0;
  return ui;
}

// `root`: the page's #app element.
export async function startChangesWindow(root) {
  const doc = root.ownerDocument;

  let info = null;
  try {
    info = await api.sessionInfo();
  } catch {
    info = null;
  }
  // Fixed for the window's life: "since my last visit" keeps meaning the
  // state before it opened.
  const key = sessionKey(info);
  const seen = seenMark(settings.diffSeen, key, info?.journal_head);

  const noSelfAtStart = stored("noSelf", false) === true;
  const kindStored = stored("kind", "");
  const S = {
    period: "seen",
    kind: KINDS.includes(kindStored) ? kindStored : "",
    noSelf: noSelfAtStart,
    onlySelf: !noSelfAtStart && stored("onlySelf", false) === true,
    pin: stored("pin", false) === true,
    result: null,
    rows: [],
    groups: [],
    order: [], // every row of every group, in drawing order
    collapsed: new Set(), // group keys
    expanded: new Set(), // rows
    selected: null, // a row
    realmNames: new Map(),
    ubahnNames: new Map(), // realm → Map(u → short name)
    request: 0,
    lastWs: "main",
    timer: null,
    // What the list has drawn so far.
    drawn: null,
  };
  const today = localDate(Date.now());
  const fromStored = stored("from", today);
  const toStored = stored("to", today);

  const ui = buildPage(doc);
  root.replaceChildren(ui.win);
  ui.from.value = typeof fromStored === "string" ? fromStored : today;
  ui.to.value = typeof toStored === "string" ? toStored : today;
  ui.noSelf.checked = S.noSelf;
  ui.onlySelf.checked = S.onlySelf;

  const rowOf = new WeakMap(); // row element → row
  let observer = null;

  // ---- chips and options ----

  function applyChips() {
    for (const b of ui.periods.children) b.classList.toggle("on", b.dataset.period === S.period);
    for (const b of ui.kinds.children) b.classList.toggle("on", b.dataset.kind === S.kind);
    const seenChip = ui.periods.querySelector('[data-period="seen"]');
    seenChip.title = seen === null ? t("diff.period.seenFirst") : t("diff.period.seenAt", { n: seen });
    ui.range.hidden = S.period !== "range";
  }

  async function keepAbove(on) {
    try {
      await (await currentWindow()).setAlwaysOnTop(on);
    } catch {
      // the window system keeps its order
    }
  }

  function applyPin() {
    ui.pin.classList.toggle("on", S.pin);
    ui.pin.setAttribute("aria-pressed", String(S.pin));
  }

  async function fillRealms() {
    let rows = [];
    try {
      rows = await api.realms();
    } catch {
      return;
    }
    if (!Array.isArray(rows)) return;
    for (const r of rows) {
      if (!r || r.shadowed === true || r.place === "local" || r.realm === SNAPSHOT_REALM) continue;
      S.realmNames.set(r.realm, typeof r.name === "string" ? r.name : "");
      const o = textElement(doc, "option", "", `R${r.realm} · ${r.name ?? ""}`);
      o.value = String(r.realm);
      ui.realm.appendChild(o);
    }
  }

  // Short names of the u-Bahns of the realms the rows touch, once per realm.
  async function loadUbahnNames(rows) {
    const wanted = new Set();
    for (const r of rows) {
      if (r.u > 0 && r.target !== "realm" && !S.ubahnNames.has(r.realm)) wanted.add(r.realm);
    }
    await Promise.all(
      [...wanted].map(async (realm) => {
        const names = new Map();
        S.ubahnNames.set(realm, names);
        try {
          const list = await api.ubahns(realm);
          if (Array.isArray(list)) for (const b of list) if (b && typeof b.short === "string") names.set(b.u, b.short);
        } catch {
          // the groups show their numbers only
        }
      }),
    );
  }

  // ---- the query ----

  function showInList(className, text) {
    disconnect();
    ui.list.replaceChildren(textElement(doc, "div", className, text));
  }

  function clearResult() {
    S.result = null;
    S.rows = [];
    S.groups = [];
    S.order = [];
    S.expanded.clear();
    S.selected = null;
    ui.count.textContent = "";
    ui.note.textContent = "";
    ui.note.hidden = true;
    updatePosition();
  }

  async function run() {
    clearTimeout(S.timer);
    const req = ++S.request;
    const query = buildQuery(
      { period: S.period, seen, realm: Number(ui.realm.value), noSelf: S.noSelf, onlySelf: S.onlySelf, from: ui.from.value, to: ui.to.value },
      Date.now(),
    );
    if (rangeBad(query)) {
      clearResult();
      showInList("sw-error", t("diff.range.bad"));
      return;
    }
    ui.count.textContent = t("diff.running");
    let result;
    try {
      result = await api.diff(query);
    } catch (e) {
      if (req !== S.request) return;
      clearResult();
      showInList("sw-error", errorMessage(e));
      return;
    }
    if (req !== S.request) return;
    const keep = S.selected === null ? null : rowIdentity(S.selected);
    const seq = seenAfter(result);
    if (key !== "" && seq !== null) {
      emitTo("main", "orvalin:diff-seen", { key, seq }).catch(() => {});
      emit("orvalin:diff-seen-all", { key, seq }).catch(() => {});
    }
    const rows = windowRows(result);
    await loadUbahnNames(rows);
    if (req !== S.request) return;
    S.result = result;
    S.rows = rows;
    S.expanded.clear();
    S.selected = keep === null ? null : (rows.find((r) => rowIdentity(r) === keep) ?? null);
    draw();
    if (S.selected !== null) reveal(S.selected);
  }

  function runSoon() {
    clearTimeout(S.timer);
    S.timer = setTimeout(() => run(), CHANGED_DELAY_MS);
  }

  // ---- drawing ----

  function disconnect() {
    if (observer !== null) observer.disconnect();
    observer = null;
    S.drawn = null;
  }

  function draw() {
    // Without a result the list keeps what it says (an error, a refused
    // range).
    if (S.result === null) return;
    disconnect();
    S.groups = groupRows(S.rows, S.kind);
    S.order = S.groups.flatMap((g) => g.rows);
    ui.count.textContent = countLine(S.rows.length, S.order.length, S.result);
    const note = noteLine(S.result, S.period, seen);
    ui.note.textContent = note;
    ui.note.hidden = note === "";
    if (S.groups.length === 0) {
      showInList("sw-none", t(S.rows.length > 0 ? "diff.noneKind" : "diff.none"));
      updatePosition();
      return;
    }
    ui.list.replaceChildren();
    S.drawn = {
      now: Date.now(),
      groups: 0, // group elements made
      parts: new Map(), // group key → {el, head, rows, more, count, group}
      rowEls: new Map(), // row → element
      more: textElement(doc, "div", "df-more"),
    };
    observer = new IntersectionObserver(onSeen, { root: ui.list, rootMargin: `0px 0px ${AHEAD_PX}px 0px` });
    drawGroups(FIRST_LINES);
    updatePosition();
  }

  // Draws further groups, with rows of open ones, until `budget` lines are
  // made; what is left waits behind a marker at the list's end.
  function drawGroups(budget) {
    const d = S.drawn;
    let left = budget;
    while (left > 0 && d.groups < S.groups.length) {
      const g = S.groups[d.groups++];
      const part = makeGroup(g);
      ui.list.appendChild(part.el);
      left -= 1;
      if (!S.collapsed.has(g.key)) left -= drawRows(part, left);
      // A group that still waits for rows ends the chunk.
      if (part.count < g.rows.length && !S.collapsed.has(g.key)) break;
    }
    if (d.groups < S.groups.length) {
      ui.list.appendChild(d.more);
      watch(d.more);
    } else {
      d.more.remove();
    }
  }

  // Draws up to `budget` more rows of a group; returns how many.
  function drawRows(part, budget) {
    const rows = part.group.rows;
    const end = Math.min(rows.length, part.count + Math.max(budget, 0));
    const made = end - part.count;
    for (let i = part.count; i < end; i++) part.rows.insertBefore(makeRow(rows[i]), part.more);
    part.count = end;
    if (part.count < rows.length) {
      watch(part.more);
    } else if (part.more.isConnected) {
      part.more.remove();
      // Groups below wait for this one to be complete.
      if (S.drawn.more.isConnected) watch(S.drawn.more);
    }
    return made;
  }

  function watch(marker) {
    // Observing again reports the marker's state anew, so a marker that
    // stays in reach after a chunk brings the next one.
    observer.unobserve(marker);
    observer.observe(marker);
  }

  function onSeen(entries) {
    const d = S.drawn;
    if (d === null) return;
    for (const e of entries) {
      if (!e.isIntersecting || !e.target.isConnected) continue;
      if (e.target === d.more) {
        if (!waiting()) drawGroups(MORE_LINES);
      } else {
        const part = d.parts.get(e.target.dataset.group);
        if (part && !S.collapsed.has(part.group.key)) drawRows(part, MORE_LINES);
      }
    }
  }

  // Whether the last group drawn is open and still lacks rows.
  function waiting() {
    const d = S.drawn;
    if (d.groups === 0) return false;
    const g = S.groups[d.groups - 1];
    return !S.collapsed.has(g.key) && d.parts.get(g.key).count < g.rows.length;
  }

  function makeGroup(g) {
    const el = textElement(doc, "div", "df-group");
    const head = el.appendChild(button(doc, "df-group-head"));
    head.dataset.group = g.key;
    const rows = el.appendChild(textElement(doc, "div", "df-rows"));
    const more = textElement(doc, "div", "df-more");
    more.dataset.group = g.key;
    rows.appendChild(more);
    const part = { el, head, rows, more, count: 0, group: g };
    S.drawn.parts.set(g.key, part);
    fillHead(part);
    return part;
  }

  function fillHead(part) {
    const g = part.group;
    const open = !S.collapsed.has(g.key);
    part.head.replaceChildren(
      icon(open ? "down" : "right", 16, doc),
      textElement(doc, "strong", "df-group-label", groupLabel(g, S.realmNames, S.ubahnNames)),
      textElement(doc, "span", "dim", " – " + plural("diff.changes", g.rows.length)),
    );
    part.head.setAttribute("aria-expanded", String(open));
    part.rows.hidden = !open;
  }

  function makeRow(row) {
    const el = textElement(doc, "div", `df-row sw-hit kind-${row.kind}`);
    rowOf.set(el, row);
    S.drawn.rowEls.set(row, el);
    const line = el.appendChild(textElement(doc, "div", "df-line"));
    const toggle = line.appendChild(button(doc, "icon-btn df-toggle"));
    toggle.disabled = !expandable(row);
    const ic = line.appendChild(textElement(doc, "span", "df-ic"));
    ic.appendChild(icon(iconOf(row), 18, doc));
    ic.title = t("diff.kind." + (KINDS.includes(row.kind) && row.kind !== "" ? row.kind : "changed"));
    const main = line.appendChild(textElement(doc, "div", "df-main"));
    main.appendChild(textElement(doc, "div", "df-title", rowTitle(row, S.realmNames)));
    const where = main.appendChild(textElement(doc, "div", "sw-where"));
    placeParts(row).forEach((p, i) => {
      if (i > 0) where.appendChild(doc.createTextNode(" · "));
      if (typeof p === "string") where.appendChild(doc.createTextNode(p));
      else where.appendChild(textElement(doc, "span", "tag df-lane", p.lane));
    });
    const side = line.appendChild(textElement(doc, "div", "df-side"));
    side.appendChild(textElement(doc, "span", "df-time", timeText(row.last_ms, S.drawn.now)));
    side.appendChild(textElement(doc, "span", "df-who", whoText(row)));
    if (row === S.selected) el.classList.add("on");
    setOpen(el, row, S.expanded.has(row));
    return el;
  }

  // ---- the text of a row ----

  function setOpen(el, row, open) {
    const toggle = el.querySelector(".df-toggle");
    toggle.replaceChildren(icon(open ? "down" : "right", 16, doc));
    toggle.title = t(open ? "diff.collapse" : "diff.expand");
    toggle.setAttribute("aria-expanded", String(open));
    el.classList.toggle("open", open);
    const body = el.querySelector(".df-body");
    if (!open) {
      if (body) body.remove();
      return;
    }
    if (body) return;
    const fresh = el.appendChild(textElement(doc, "div", "df-body markdown-body", t("diff.loading")));
    fillBody(fresh, row);
  }

  async function fillBody(body, row) {
    let view;
    try {
      view = await api.cellLoad({ realm: row.realm, u: row.u, v: row.v, lane: row.lane });
    } catch (e) {
      if (!body.isConnected) return;
      body.replaceChildren(textElement(doc, "div", "sw-error", errorMessage(e)));
      return;
    }
    if (!body.isConnected) return;
    const text = cellText(view);
    if (text === null) {
      body.replaceChildren(textElement(doc, "p", "dim", t("diff.cell.empty")));
      return;
    }
    const cut = cutText(text);
    const rendered = renderMarkdown(body, cut.text, settings.theme === "dark");
    if (cut.length !== null) body.appendChild(textElement(doc, "p", "df-cut dim", t("diff.cut", { n: formatInt(cut.length) })));
    await rendered;
  }

  function toggleRow(row, open = !S.expanded.has(row)) {
    if (!expandable(row)) return;
    if (open) S.expanded.add(row);
    else S.expanded.delete(row);
    const el = S.drawn?.rowEls.get(row);
    if (el) setOpen(el, row, open);
  }

  // ---- selection ----

  function updatePosition() {
    const p = position(S.order.length, S.selected === null ? -1 : S.order.indexOf(S.selected));
    ui.pos.textContent = p.text;
    ui.prev.disabled = !p.prev;
    ui.next.disabled = !p.next;
  }

  // Draws the list as far as the row, opening its group when it is
  // collapsed; returns its element.
  function ensureDrawn(row) {
    const d = S.drawn;
    if (d === null) return null;
    const gi = S.groups.findIndex((g) => g.rows.includes(row));
    if (gi < 0) return null;
    const g = S.groups[gi];
    while (!d.parts.has(g.key)) drawGroups(1);
    const part = d.parts.get(g.key);
    if (S.collapsed.has(g.key)) {
      S.collapsed.delete(g.key);
      fillHead(part);
    }
    drawRows(part, g.rows.indexOf(row) + 1 - part.count);
    return d.rowEls.get(row) ?? null;
  }

  function select(row, scroll = true) {
    const d = S.drawn;
    if (S.selected !== null) d?.rowEls.get(S.selected)?.classList.remove("on");
    S.selected = row;
    if (row !== null) {
      const el = scroll ? ensureDrawn(row) : d?.rowEls.get(row);
      if (el) {
        el.classList.add("on");
        if (scroll) el.scrollIntoView({ block: "nearest" });
      }
    }
    updatePosition();
  }

  function reveal(row) {
    const el = ensureDrawn(row);
    if (el) {
      el.classList.add("on");
      el.scrollIntoView({ block: "nearest" });
    }
    updatePosition();
  }

  async function openRow(row) {
    select(row, false);
    let target = "main";
    if (S.lastWs !== "main") {
      try {
        if (await windowByLabel(S.lastWs)) target = S.lastWs;
      } catch {
        target = "main";
      }
    }
    emitTo(target, "orvalin:search-open", openHit(row)).catch(() => {});
  }

  // Previous or next over all rows, collapsed groups included; the row's
  // group opens and the row is opened.
  function stepAll(dir) {
    const i = stepIndex(S.order.length, S.selected === null ? -1 : S.order.indexOf(S.selected), dir);
    if (i === null) return;
    const row = S.order[i];
    select(row);
    openRow(row);
  }

  // Arrow keys: over the rows of open groups only, without opening.
  function stepOpen(dir) {
    const rows = S.groups.filter((g) => !S.collapsed.has(g.key)).flatMap((g) => g.rows);
    const i = stepIndex(rows.length, S.selected === null ? -1 : rows.indexOf(S.selected), dir);
    if (i !== null) select(rows[i]);
  }

  // ---- wiring ----

  ui.periods.addEventListener("click", (e) => {
    const b = e.target.closest("[data-period]");
    if (!b) return;
    S.period = b.dataset.period;
    applyChips();
    run();
  });
  ui.kinds.addEventListener("click", (e) => {
    const b = e.target.closest("[data-kind]");
    if (!b) return;
    S.kind = b.dataset.kind;
    store("kind", S.kind);
    applyChips();
    draw();
  });
  for (const [field, name] of [[ui.from, "from"], [ui.to, "to"]]) {
    field.addEventListener("change", () => {
      store(name, field.value);
      run();
    });
  }
  const selfBoxes = (changed) => {
    if (changed.checked) (changed === ui.noSelf ? ui.onlySelf : ui.noSelf).checked = false;
    S.noSelf = ui.noSelf.checked;
    S.onlySelf = ui.onlySelf.checked;
    store("noSelf", S.noSelf);
    store("onlySelf", S.onlySelf);
    run();
  };
  ui.noSelf.addEventListener("change", () => selfBoxes(ui.noSelf));
  ui.onlySelf.addEventListener("change", () => selfBoxes(ui.onlySelf));
  ui.realm.addEventListener("change", () => run());
  ui.refresh.addEventListener("click", () => run());
  ui.pin.addEventListener("click", () => {
    S.pin = !S.pin;
    store("pin", S.pin);
    applyPin();
    keepAbove(S.pin);
  });
  ui.allOpen.addEventListener("click", () => {
    S.collapsed.clear();
    draw();
  });
  ui.allClose.addEventListener("click", () => {
    for (const g of S.groups) S.collapsed.add(g.key);
    draw();
  });
  ui.prev.addEventListener("click", () => stepAll(-1));
  ui.next.addEventListener("click", () => stepAll(1));

  ui.list.addEventListener("click", (e) => {
    const head = e.target.closest(".df-group-head");
    if (head) {
      const part = S.drawn?.parts.get(head.dataset.group);
      if (!part) return;
      const key = part.group.key;
      if (S.collapsed.has(key)) S.collapsed.delete(key);
      else S.collapsed.add(key);
      fillHead(part);
      if (!S.collapsed.has(key)) drawRows(part, part.count === 0 ? MORE_LINES : 0);
      if (S.drawn.more.isConnected) watch(S.drawn.more);
      ui.list.focus({ preventScroll: true });
      return;
    }
    const el = e.target.closest(".df-row");
    const row = el ? rowOf.get(el) : undefined;
    if (row === undefined) return;
    select(row, false);
    if (e.target.closest(".df-toggle")) toggleRow(row);
    // The list keeps the keys, whatever was clicked in it.
    ui.list.focus({ preventScroll: true });
  });
  ui.list.addEventListener("dblclick", (e) => {
    if (e.target.closest(".df-toggle, .df-group-head")) return;
    const el = e.target.closest(".df-row");
    const row = el ? rowOf.get(el) : undefined;
    if (row !== undefined) openRow(row);
  });
  ui.list.addEventListener("keydown", (e) => {
    if (e.target !== ui.list) return;
    const combo = keyCombo(e);
    const sel = S.selected;
    let done = true;
    if (combo === "ArrowDown") stepOpen(1);
    else if (combo === "ArrowUp") stepOpen(-1);
    else if (combo === "Enter" && sel !== null) openRow(sel);
    else if (combo === "ArrowRight" && sel !== null) toggleRow(sel, true);
    else if (combo === "ArrowLeft" && sel !== null) toggleRow(sel, false);
    else if (combo === "Space" && sel !== null) toggleRow(sel);
    else done = false;
    if (done) e.preventDefault();
  });
  doc.addEventListener("keydown", (e) => {
    const combo = keyCombo(e);
    if (combo === "F3" || combo === "Mod-g") stepAll(1);
    else if (combo === "Shift-F3" || combo === "Mod-Shift-g") stepAll(-1);
    else if (combo === "F5" || combo === "Mod-r") run();
    else return;
    e.preventDefault();
  });

  listen("orvalin:changed", () => runSoon());
  listen("orvalin:ws-focus", (p) => {
    if (p && typeof p === "object" && typeof p.label === "string" && p.label !== "") S.lastWs = p.label;
  });

  applyChips();
  applyPin();
  if (S.pin) keepAbove(true);
  await fillRealms();
  ui.list.focus();
  run();
}
