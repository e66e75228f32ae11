// The search window: a query in the search language, the ranked hits with
// their marked snippets, walked with the keyboard and opened in a workspace
// window, whose panes then mark the searched terms. The window learns the
// workspace windows' positions and focus from their events; the options and
// the last query stay in the page's local storage.

import { api } from "../core/api.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatFixed, formatMs } from "../core/format.js";
import { keyCombo, keyLabel } from "../core/keys.js";
import { readLocalJson, writeLocalJson } from "../core/settings.js";
import { allWindows, currentWindow, emit, emitTo, listen } from "../core/shell.js";
import { icon } from "../editor/icons.js";
import { plural, translate as t } from "../texts/texts.js";
import {
  DEBOUNCE_MS,
  LIMIT,
  composeQuery,
  isWorkspaceLabel,
  openPayload,
  optionKey,
  placePieces,
  positionText,
  readOptions,
  resultTerms,
  settleTargets,
  snippetPieces,
  statusText,
  targetOptions,
  targetWindow,
  workspaceLabels,
} from "./search_rules.js";

const EXAMPLES = [1, 2, 3, 4, 5].map((i) => "search.ex." + i);
const HELP_ROWS = ["and", "or", "not", "phrase", "prefix", "part", "group", "realm", "u", "lane", "old", "kind"];

async function keepAbove(on) {
  try {
    await (await currentWindow()).setAlwaysOnTop(on);
  } catch {
    // the window system keeps its stacking
  }
}

// Builds the window into `root` and runs the first search with the saved
// query. Resolves once the page is built and listening.
export async function startSearchWindow(root) {
  const doc = root.ownerDocument;
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const button = (className, text, title) => {
    const b = el("button", className, text);
    b.type = "button";
    if (title) {
      b.title = title;
      b.setAttribute("aria-label", title);
    }
    return b;
  };

  const opts = readOptions(readLocalJson);
  const S = {
    lane: opts.lane,
    here: opts.here,
    old: opts.old,
    pin: opts.pin,
    positions: new Map(), // window label → {realm, u, v}
    lastFocused: "main",
    target: "auto",
    open: ["main"], // the open workspace windows, as last listed
    hits: [],
    terms: [],
    selected: -1,
    requests: 0,
    waiting: false, // the latest request has not been answered yet
    timer: null,
    listing: 0,
  };
  const save = (name, value) => writeLocalJson(optionKey(name), value);

  // ---- the page ----

  // "window-" and the route's kind: the class every routed window's page has.
  const win = el("div", "search-window window-search");

  const head = el("div", "sw-head");
  const box = el("div", "sw-input");
  box.appendChild(icon("search", 16, doc));
  const field = el("input", "sw-q");
  field.type = "text";
  field.placeholder = t("search.placeholder");
  field.spellcheck = false;
  field.setAttribute("autocomplete", "off");
  field.setAttribute("autocorrect", "off");
  field.setAttribute("autocapitalize", "off");
  field.value = opts.query;
  const clear = button("sw-clear", "", t("search.clear"));
  clear.appendChild(icon("close", 14, doc));
  box.append(field, clear);
  const helpBtn = button("sw-help-btn", "", t("search.help"));
  helpBtn.appendChild(icon("help", 16, doc));
  const pin = button("sw-pin", "", t("search.pin"));
  pin.appendChild(icon("pin", 16, doc));
  head.append(box, helpBtn, pin);

  const options = el("div", "sw-opts");
  const lanes = el("div", "sw-lane");
  const laneButtons = ["", "NL", "NR"].map((lane) => {
    const b = button("", lane === "" ? t("search.lane.both") : lane);
    b.dataset.lane = lane;
    lanes.appendChild(b);
    return b;
  });
  const check = (className, labelClass) => {
    const label = el("label", "check " + labelClass);
    const box = el("input", className);
    box.type = "checkbox";
    const text = el("span", "");
    label.append(box, text);
    return { label, box, text };
  };
  const here = check("sw-here", "sw-here-label");
  const old = check("sw-old", "sw-old-label");
  old.text.textContent = t("search.old");
  const targetLabel = el("label", "sw-target-l");
  const target = el("select", "sw-target");
  targetLabel.append(el("span", "", t("search.target")), target);
  options.append(lanes, here.label, old.label, targetLabel);

  const examples = el("div", "sw-examples");
  examples.appendChild(el("span", "sw-ex-label", t("search.examples")));
  EXAMPLES.forEach((key, i) => {
    if (i > 0) examples.appendChild(doc.createTextNode(" · "));
    const b = button("sw-ex", t(key));
    b.dataset.query = t(key);
    examples.appendChild(b);
  });

  const status = el("div", "sw-status");
  const count = el("span", "sw-count");
  const prev = button("sw-prev", "", t("search.prev", { key: keyLabel("Shift-F3") }));
  prev.appendChild(icon("up", 14, doc));
  const pos = el("span", "sw-pos", "–");
  const next = button("sw-next", "", t("search.next"));
  next.appendChild(icon("down", 14, doc));
  status.append(count, prev, pos, next);

  const list = el("div", "sw-list");
  list.tabIndex = 0;

  const help = buildHelp(el, button);
  help.panel.hidden = true;

  win.append(head, options, examples, status, list, help.panel);
  root.replaceChildren(win);

  // ---- options and position ----

  const current = () => S.positions.get(targetWindow(S.target, S.lastFocused)) ?? null;

  function showOptions() {
    for (const b of laneButtons) b.classList.toggle("on", b.dataset.lane === S.lane);
    const p = current();
    here.box.checked = S.here;
    here.box.disabled = p === null;
    here.text.textContent = p === null ? t("search.here") : t("search.hereR", { r: p.realm });
    old.box.checked = S.old;
    pin.classList.toggle("on", S.pin);
  }

  // Runs `change` and searches when it moved the realm the query uses.
  function realmChange(change) {
    const before = current()?.realm ?? null;
    change();
    showOptions();
    if (S.here && (current()?.realm ?? null) !== before) search();
  }

  async function fillTargets() {
    const ticket = ++S.listing;
    let labels;
    try {
      labels = (await allWindows()).map((w) => w.label);
    } catch {
      return;
    }
    if (ticket !== S.listing) return;
    S.open = workspaceLabels(labels);
    Object.assign(S, settleTargets(S, S.open));
    const chosen = S.target;
    target.replaceChildren(
      ...targetOptions(S.open, S.lastFocused, t).map((o) => {
        const option = el("option", "", o.text);
        option.value = o.value;
        return option;
      }),
    );
    target.value = chosen;
    targetLabel.hidden = S.open.length < 2;
    showOptions();
  }

  // ---- searching ----

  function message(text, className = "sw-msg") {
    list.replaceChildren(el("div", className, text));
  }

  function showPosition() {
    const n = S.hits.length;
    pos.textContent = positionText(S.selected, n);
    prev.disabled = S.selected <= 0;
    next.disabled = S.selected < 0 || S.selected >= n - 1;
  }

  function clearHits() {
    S.hits = [];
    S.terms = [];
    S.selected = -1;
    showPosition();
  }

  function cancelTimer() {
    clearTimeout(S.timer);
    S.timer = null;
  }

  async function search() {
    cancelTimer();
    save("query", field.value);
    const ticket = ++S.requests;
    const query = composeQuery(field.value, { lane: S.lane, old: S.old, here: S.here, pos: current() });
    if (query === "") {
      S.waiting = false;
      clearHits();
      count.textContent = "";
      message(t("search.hint"));
      return;
    }
    count.textContent = t("search.running");
    S.waiting = true;
    let result;
    try {
      result = await api.search(query, LIMIT);
    } catch (e) {
      if (ticket !== S.requests) return;
      S.waiting = false;
      clearHits();
      count.textContent = "";
      message(errorMessage(e), "sw-error");
      return;
    }
    if (ticket !== S.requests) return;
    S.waiting = false;
    // A new result starts at the top; set while nothing has changed yet, so
    // that it forces no layout.
    list.scrollTop = 0;
    S.hits = Array.isArray(result?.hits) ? result.hits.filter((h) => h && typeof h === "object") : [];
    S.terms = resultTerms(result);
    S.selected = S.hits.length > 0 ? 0 : -1;
    count.textContent = statusText(result, S.hits.length, { t, plural, formatMs, formatFixed });
    draw();
  }

  function later() {
    cancelTimer();
    S.timer = setTimeout(() => search(), DEBOUNCE_MS);
  }

  // A row's frame, cloned per hit: cheaper than building each anew, and a
  // result has up to 300 rows.
  const rowFrame = el("div", "sw-hit");
  rowFrame.append(el("div", "sw-where"), el("div", "sw-snip"));

  function hitRow(hit, i) {
    const row = rowFrame.cloneNode(true);
    if (i === S.selected) row.className = "sw-hit on";
    const where = row.firstChild;
    for (const p of placePieces(hit, t)) {
      where.append(p.text !== undefined ? p.text : el("span", "badge " + p.cls, p.badge));
    }
    const snip = row.lastChild;
    for (const [text, marked] of snippetPieces(hit.snippet)) {
      snip.append(marked ? el("mark", "", text) : text);
    }
    return row;
  }

  function draw() {
    showPosition();
    if (S.hits.length === 0) {
      message(t("search.none"));
      return;
    }
    const rows = doc.createDocumentFragment();
    S.hits.forEach((hit, i) => rows.appendChild(hitRow(hit, i)));
    list.replaceChildren(rows);
  }

  // ---- selection and opening ----

  function select(i, scroll = true) {
    if (!Number.isInteger(i) || i < 0 || i >= S.hits.length) return false;
    list.children[S.selected]?.classList.remove("on");
    S.selected = i;
    const row = list.children[i];
    row?.classList.add("on");
    if (scroll) row?.scrollIntoView({ block: "nearest" });
    showPosition();
    return true;
  }

  function openHit(i) {
    if (!select(i)) return;
    const to = targetWindow(S.target, S.lastFocused);
    // A window that has gone misses it, which is all that can happen.
    emitTo(to, "orvalin:search-open", openPayload(S.hits[i], S.terms)).catch(() => {});
  }

  const step = (dir) => select(S.selected + dir);
  const openStep = (dir) => openHit(S.selected + dir);

  function showHelp(on) {
    help.panel.hidden = !on;
    list.hidden = on;
    helpBtn.classList.toggle("on", on);
  }

  function run(query) {
    field.value = query;
    showHelp(false);
    search();
  }

  async function rebuild() {
    help.rebuild.disabled = true;
    help.out.textContent = t("search.rebuilding");
    help.out.classList.remove("sw-error");
    try {
      const r = await api.searchRebuild();
      const docs = Number(r?.docs) || 0;
      help.out.textContent = plural("search.rebuilt", docs, { s: formatFixed((Number(r?.ms) || 0) / 1000, 1) });
      search();
    } catch (e) {
      help.out.textContent = errorMessage(e);
      help.out.classList.add("sw-error");
    } finally {
      help.rebuild.disabled = false;
    }
  }

  // ---- input ----

  field.addEventListener("input", later);
  field.addEventListener("keydown", (e) => {
    if (e.isComposing) return;
    switch (e.key) {
      case "ArrowDown":
      case "ArrowUp":
        e.preventDefault();
        step(e.key === "ArrowDown" ? 1 : -1);
        break;
      case "Enter": {
        e.preventDefault();
        // While a search waits for the pause or its reply, the hits shown
        // are those of an older text and none of them is opened: the text
        // as typed is searched at once, or its reply is waited for.
        const pending = S.timer !== null;
        cancelTimer();
        if (pending) search();
        else if (S.waiting) break;
        else if (S.selected >= 0) openHit(S.selected);
        else search();
        break;
      }
      case "Escape":
        e.preventDefault();
        if (!help.panel.hidden) showHelp(false);
        else if (field.value !== "") {
          field.value = "";
          search();
        }
        break;
      default:
        break;
    }
  });
  clear.addEventListener("click", () => {
    field.value = "";
    field.focus();
    search();
  });
  helpBtn.addEventListener("click", () => showHelp(help.panel.hidden));
  pin.addEventListener("click", () => {
    S.pin = !S.pin;
    save("pin", S.pin);
    showOptions();
    keepAbove(S.pin);
  });
  for (const b of laneButtons) {
    b.addEventListener("click", () => {
      S.lane = b.dataset.lane;
      save("lane", S.lane);
      showOptions();
      search();
    });
  }
  here.box.addEventListener("change", () => {
    S.here = here.box.checked;
    save("here", S.here);
    search();
  });
  old.box.addEventListener("change", () => {
    S.old = old.box.checked;
    save("old", S.old);
    search();
  });
  target.addEventListener("focus", () => fillTargets());
  target.addEventListener("change", () => realmChange(() => (S.target = target.value)));
  examples.addEventListener("click", (e) => {
    const b = e.target.closest(".sw-ex");
    if (b) run(b.dataset.query);
  });
  help.panel.addEventListener("click", (e) => {
    const b = e.target.closest(".sw-try");
    if (b) run(b.dataset.query);
  });
  help.rebuild.addEventListener("click", () => rebuild());
  prev.addEventListener("click", () => openStep(-1));
  next.addEventListener("click", () => openStep(1));

  // A row's place in the list is its hit's index.
  const rowIndex = (e) => {
    const row = e.target.closest(".sw-hit");
    return row ? Array.prototype.indexOf.call(list.children, row) : -1;
  };
  list.addEventListener("click", (e) => select(rowIndex(e), false));
  list.addEventListener("dblclick", (e) => openHit(rowIndex(e)));
  list.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      step(e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "Enter") {
      e.preventDefault();
      openHit(S.selected);
    }
  });
  doc.defaultView.addEventListener("keydown", (e) => {
    const combo = keyCombo(e);
    if (combo === "F3" || combo === "Mod-g") openStep(1);
    else if (combo === "Shift-F3" || combo === "Mod-Shift-g") openStep(-1);
    else if (combo === "Mod-f") {
      field.focus();
      field.select();
    } else return;
    e.preventDefault();
  });

  // ---- the workspace windows ----

  listen("orvalin:pos", (p) => {
    if (!p || typeof p !== "object" || !Number.isSafeInteger(p.realm)) return;
    const label = typeof p.win === "string" ? p.win : "main";
    if (!isWorkspaceLabel(label)) return;
    realmChange(() => S.positions.set(label, { realm: p.realm, u: p.u, v: p.v }));
  });
  listen("orvalin:ws-focus", (p) => {
    const label = p && typeof p.label === "string" ? p.label : null;
    if (!isWorkspaceLabel(label)) return;
    // Only the label follows; the next search takes the new realm.
    S.lastFocused = label;
    showOptions();
    fillTargets();
  });
  listen("orvalin:changed", () => {
    if (field.value.trim() !== "") search();
  });

  // ---- start ----

  showOptions();
  showPosition();
  keepAbove(S.pin);
  await fillTargets();
  emit("orvalin:pos-request").catch(() => {});
  field.focus();
  field.select();
  search();
}

// The help panel: the constructs with their examples, the notes and the
// rebuild of the index.
function buildHelp(el, button) {
  const panel = el("div", "sw-help");
  panel.appendChild(el("h3", "sw-help-title", t("search.help.title")));
  panel.appendChild(el("p", "", t("search.help.intro")));
  const table = el("table", "sw-help-table");
  const body = el("tbody", "");
  for (const id of HELP_ROWS) {
    const tr = el("tr", "");
    const cell = el("td", "");
    const example = t("search.help.ex." + id);
    const b = button("sw-try");
    b.dataset.query = example;
    b.appendChild(el("code", "", example));
    cell.appendChild(b);
    tr.append(cell, el("td", "", t("search.help." + id)));
    body.appendChild(tr);
  }
  table.appendChild(body);
  panel.appendChild(table);
  panel.appendChild(el("p", "sw-note", t("search.help.notes")));
  panel.appendChild(el("p", "sw-note", t("search.help.cjk")));
  panel.appendChild(
    el("p", "sw-note", t("search.help.keys", { g: keyLabel("Mod-g"), prev: keyLabel("Shift-F3"), open: keyLabel("Mod-Shift-f") })),
  );
  const box = el("div", "sw-rebuild-box");
  const rebuild = button("btn small sw-rebuild", t("search.rebuild"));
  const out = el("output", "sw-rebuild-out");
  box.append(rebuild, out);
  panel.appendChild(box);
  panel.appendChild(el("p", "sw-note", t("search.help.index")));
  return { panel, rebuild, out };
}
