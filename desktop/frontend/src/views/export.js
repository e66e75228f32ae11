// The export view: one export job edited on the page (what is
// exported, how the files are split, named and headed, whether pandoc
// converts them), a live preview of the files it would write, shared
// profiles and templates, the run on this computer and/or on the server,
// printing, the snapshot export's options and the package file of a realm
// or u-line. The job lives in the view and in the `exportDraft`
// setting; the commands do all the work.
//
// Nothing read from the store, a command reply or a file becomes markup:
// every such text is set as text.

import { currentSession, currentView, displayName, showView } from "../app.js";
import { api } from "../core/api.js";
import { openDialog, saveDialog, withBusy } from "../core/dialogs.js";
import { filterField, textElement } from "../core/dom.js";
import { errorMessage, toErrorObject } from "../core/errors.js";
import { formatBytes, formatDuration, formatInt, formatMs } from "../core/format.js";
import { pandocProbeResult, setPandocProbeResult } from "../core/probe.js";
import { settings, updateSettings } from "../core/settings.js";
import { toast } from "../core/toast.js";
import { icon } from "../editor/icons.js";
import { renderMarkdown } from "../editor/render.js";
import { currentLanguage, plural, translate as t } from "../texts/texts.js";

// How long the notes stand.
const SAVED_MS = 4000;
const DELETE_FAILED_MS = 8000;
const SAVE_FAILED_MS = 10000;
const PKG_DONE_MS = 7000;
const ELSEWHERE_MS = 6000;
// The preview waits for this long without further changes.
const PLAN_DELAY_MS = 250;
// File names the preview lists at most.
const PLAN_NAMES = 40;
// How long the printed page stays in the window after the print call.
const PRINT_KEEP_MS = 1500;
const MIB = 1048576;
// A u-line list gets a filter field from this many u-lines on.
const U_FILTER_FROM = 9;

// ---- rules the page follows (pure) ----

// A new export job.
export function defaultSpec() {
  return {
    all_realms: true,
    realms: [],
    ubahns: {},
    lanes: "NL",
    order: "ubahn_nl_nr",
    all_versions: false,
    headings: "anchor",
    anchor_names: true,
    split: "ubahn",
    split_lane: false,
    max_bytes: 0,
    pattern: "Export_R{realm}_U{u}_{date}.md",
    overwrite: false,
    pandoc: null,
    content: "text",
    index_format: "md",
    index_title: true,
    index_chars: false,
    index_hash: false,
    anchor_from: 0,
    anchor_to: 0,
  };
}

const isPlainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The defaults with the keys of a saved export job (a draft or a
// profile's) laid over them.
export function specOver(saved) {
  const spec = defaultSpec();
  if (!isPlainObject(saved)) return spec;
  for (const key of Object.keys(spec)) {
    if (Object.hasOwn(saved, key) && saved[key] !== undefined) spec[key] = structuredClone(saved[key]);
  }
  return spec;
}

// The output formats offered: the fixed list, then the probe's others.
const FORMATS = ["docx", "pdf", "odt", "html", "epub", "latex", "typst", "pptx", "rtf", "gfm", "plain"];
export function offeredFormats(probe) {
  const more = Array.isArray(probe?.formats) ? probe.formats.map(String) : [];
  return [...new Set([...FORMATS, ...more])];
}

export const PDF_ENGINES = Object.freeze(["typst", "xelatex", "lualatex", "pdflatex", "tectonic", "context", "weasyprint", "wkhtmltopdf"]);

// The formats whose template is a reference document.
const REFERENCE_FORMATS = new Set(["docx", "odt", "pptx"]);

// The pandoc block conversion starts with: PDF when the last probe found
// an engine for it.
export function pandocDefaults(probe) {
  const engines = Array.isArray(probe?.engines) ? probe.engines : [];
  return {
    format: engines.length > 0 ? "pdf" : "docx",
    template: null,
    pdf_engine: null,
    toc: false,
    number_sections: false,
    standalone: true,
    keep_md: true,
  };
}

// The file name placeholders in the order of the chips. The export takes
// the four German names also under English aliases; outside the German
// interface those are the ones shown and inserted.
export const PLACEHOLDERS = Object.freeze(["realm", "realmname", "u", "ubahn", "anker", "version", "seite", "date", "time", "teil"]);
const ALIASES = { ubahn: "uline", anker: "anchor", seite: "side", teil: "part" };

export function placeholder(name, lang = currentLanguage()) {
  return "{" + (lang !== "de" && Object.hasOwn(ALIASES, name) ? ALIASES[name] : name) + "}";
}

// The pattern a split choice brings.
export function defaultPattern(split, splitLane, lang = currentLanguage()) {
  const parts = ["Export"];
  if (split !== "one") parts.push("R{realm}");
  if (split === "ubahn" || split === "anchor" || split === "version") parts.push("U{u}");
  if (split === "anchor" || split === "version") parts.push("A" + placeholder("anker", lang));
  if (split === "version") parts.push("{version}");
  if (splitLane) parts.push(placeholder("seite", lang));
  parts.push("{date}");
  return parts.join("_") + ".md";
}

// The pattern once NL and NR go to separate files: the side goes before a
// final ".md" unless the pattern names it already.
export function patternWithSide(pattern, lang = currentLanguage()) {
  const p = String(pattern ?? "");
  if (p.includes("{seite}") || p.includes("{side}")) return p;
  if (!/\.md$/i.test(p)) return p;
  return p.slice(0, -3) + "_" + placeholder("seite", lang) + ".md";
}

// An anchor bound typed into from/to: a whole number; negative or
// unreadable input is 0 (no bound).
export function anchorBound(text) {
  const s = String(text ?? "").trim();
  if (s === "") return 0;
  const n = Math.round(Number(s));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// The largest file in bytes from the typed MB: whole MiB, at least 0.
export function maxBytesOf(text) {
  const s = String(text ?? "").trim();
  const n = s === "" ? 0 : Math.round(Number(s));
  return Number.isFinite(n) && n > 0 ? n * MIB : 0;
}

// The MB the field shows for `max_bytes`.
export function mbOf(maxBytes) {
  const n = Math.round(Number(maxBytes) / MIB);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// A number added to or removed from a list, kept unique and ascending.
export function toggled(list, n, on) {
  const set = new Set((Array.isArray(list) ? list : []).map(Number));
  if (on) set.add(n);
  else set.delete(n);
  return [...set].sort((a, b) => a - b);
}

// Whether a realm's u-line group stands for all its u-lines: no key, or
// an empty list (the export reads both as all).
export function allUbahns(spec, realm) {
  const list = spec.ubahns?.[String(realm)];
  return !Array.isArray(list) || list.length === 0;
}

// The realms a session offers for export.
export function offeredRealms(rows, mode) {
  const subscribedOnly = mode === "client" || mode === "offline";
  return (Array.isArray(rows) ? rows : []).filter(
    (r) => r && !r.system && !r.shadowed && r.place !== "local" && (!subscribedOnly || r.subscribed === true),
  );
}

// Where a run goes: {here, server}.
export function runPlaces(mode, exportHere, exportServer) {
  const here = mode !== "server" && exportHere === true;
  const server = (mode === "client" || mode === "server") && (exportServer === true || mode === "server");
  return { here, server };
}

// The folder a session keeps its store in on this computer, or "".
export function localBase(session) {
  if (!session) return "";
  const blank = (x) => typeof x !== "string" || x.trim() === "";
  if (!blank(session.local_dir)) return session.local_dir.replace(/\/+$/, "");
  if (session.mode === "single" && !blank(session.target)) return session.target.replace(/\/+$/, "");
  return "";
}

export function defaultExportDir(session) {
  const base = localBase(session);
  return base === "" ? "" : base + "/export";
}

export function defaultTemplateFolder(session) {
  const base = localBase(session);
  return base === "" ? "" : base + "/vorlagen";
}

// The name part of a package file: letters, digits, "_" and "-" stay, the
// rest becomes "_"; no "_" at the ends; at most 40 characters.
export function packageNamePart(name) {
  const replaced = String(name ?? "").replace(/[^\p{L}\p{Nd}_-]/gu, "_");
  const trimmed = replaced.replace(/^_+/, "").replace(/_+$/, "");
  return Array.from(trimmed).slice(0, 40).join("");
}

// "R2-U4-Draft.ovlp", "R2-Book.ovlp", or "R2.ovlp" without a name.
export function packageFileName(realm, u, name) {
  const prefix = "R" + realm + (u ? "-U" + u : "");
  const part = packageNamePart(name);
  return (part === "" ? prefix : prefix + "-" + part) + ".ovlp";
}

// The preview of a plan: the sum line and the list of file names.
export function renderPlan(doc, plan, maxBytes) {
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const files = Array.isArray(plan?.files) ? plan.files : [];
  let sum = t("export.preview.sum", { files: plural("common.files", files.length), entries: plural("common.entries", Number(plan?.entries) || 0) });
  if (Number(maxBytes) > 0) sum += " · " + t("export.preview.parts");
  const list = el("ul", "ex-names-list");
  for (const f of files.slice(0, PLAN_NAMES)) {
    const item = el("li");
    item.append(el("code", "", String(f?.name ?? "")), doc.createTextNode(" · " + formatInt(Number(f?.entries) || 0)));
    list.appendChild(item);
  }
  if (files.length > PLAN_NAMES) list.appendChild(el("li", "ex-more dim", t("export.preview.more", { n: formatInt(files.length - PLAN_NAMES) })));
  return [el("div", "ex-plan-sum", sum), list];
}

// The report of one run under its title.
export function renderReport(doc, title, report) {
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const r = isPlainObject(report) ? report : {};
  const files = Array.isArray(r.files) ? r.files : [];
  const box = el("div", "ex-rep");
  box.appendChild(el("div", "ex-rep-title", title));
  let done = t("export.done", {
    files: plural("common.files", files.length),
    entries: plural("common.entries", Number(r.entries) || 0),
    size: formatBytes(Number(r.bytes) || 0),
    ms: formatMs(Math.round(Number(r.ms) || 0)),
  });
  const convertMs = Number(r.convert_ms) || 0;
  if (convertMs !== 0) done += t("export.done.pandoc", { ms: formatDuration(convertMs) });
  box.appendChild(el("div", "ex-rep-done small", done));
  const converted = Array.isArray(r.converted) ? r.converted : [];
  if (files.length > 0 || converted.length > 0) {
    const list = el("ul", "ex-rep-files mono small");
    for (const f of files) list.appendChild(el("li", "", String(f?.path ?? "")));
    for (const path of converted) list.appendChild(el("li", "ex-converted", "→ " + String(path ?? "")));
    box.appendChild(list);
  }
  for (const e of Array.isArray(r.convert_errors) ? r.convert_errors : []) box.appendChild(el("div", "err small", errorMessage(e)));
  for (const n of Array.isArray(r.convert_notes) ? r.convert_notes : []) box.appendChild(el("div", "ex-note small", "ⓘ " + errorMessage(n)));
  return box;
}

const list = (value) => (Array.isArray(value) ? value : []);
const modeNow = () => currentSession()?.mode ?? "single";
const failed = (err, ms) => toast(errorMessage(err), "error", ms);
const realmLabel = (r) => `R${r.realm} · ${r.name ?? ""}`;
const uLabel = (x) => (typeof x.short === "string" && x.short.trim() !== "" ? `U${x.u} · ${x.short}` : `U${x.u}`);

// ---- the view's state ----

// The page of the mounted view; null until it is mounted.
let S = null;

function mount(box) {
  const saved = settings.exportDraft;
  S = {
    box,
    doc: box.ownerDocument,
    spec: specOver(saved),
    drawn: false,
    activation: 0,
    realms: [],
    ucache: new Map(), // realm → its u-lines
    profiles: [],
    templates: [],
    profile: null, // the selected profile's anchor
    profName: "",
    tplName: "",
    tplOpen: false,
    realmFilter: "",
    uFilters: new Map(),
    running: false,
    planSeq: 0,
    planTimer: null,
    planPending: null,
    planLast: null, // {json, error} of the latest reply
    pkgRealm: 0,
    pkgU: 0,
  };
  // Kept across redraws: the last plan, the last run's report, the
  // package's result line.
  S.plan = textElement(S.doc, "div", "ex-plan", "…");
  S.result = textElement(S.doc, "div", "ex-result");
  S.pkgResult = textElement(S.doc, "div", "pk-result small");
}

const shown = (s) => S === s && s.box.isConnected && !s.box.hidden && currentView() === "export";

function saveDraft(s) {
  updateSettings({ exportDraft: structuredClone(s.spec) });
}

async function ubahnsOf(s, realm) {
  if (s.ucache.has(realm)) return s.ucache.get(realm);
  let rows;
  try {
    rows = list(await api.ubahns(realm));
  } catch {
    rows = [];
  }
  rows = [...rows].sort((a, b) => a.u - b.u);
  s.ucache.set(realm, rows);
  return rows;
}

// The u-line lists a redraw shows: those of the selected realms.
async function loadUbahns(s) {
  if (s.spec.all_realms) return;
  for (const r of s.realms) if (s.spec.realms.includes(r.realm)) await ubahnsOf(s, r.realm);
}

async function loadItems(s) {
  try {
    const [profiles, templates] = await Promise.all([api.exportItems(1), api.exportItems(2)]);
    s.profiles = list(profiles);
    s.templates = list(templates);
  } catch {
    s.profiles = [];
    s.templates = [];
  }
  if (s.profile !== null && !s.profiles.some((p) => p.anchor === s.profile)) s.profile = null;
}

async function activate() {
  const s = S;
  if (s === null) return;
  const run = ++s.activation;
  let rows = [];
  try {
    rows = await api.realms();
  } catch {
    rows = [];
  }
  if (run !== s.activation) return;
  s.realms = offeredRealms(rows, modeNow());
  const offered = new Set(s.realms.map((r) => r.realm));
  s.spec.realms = list(s.spec.realms).filter((n) => offered.has(n));
  s.ucache = new Map();
  await loadUbahns(s);
  await loadItems(s);
  if (pandocProbeResult() === null && typeof settings.pandocPath === "string" && settings.pandocPath !== "") {
    try {
      setPandocProbeResult(await api.pandocProbe(settings.pandocPath));
    } catch {
      // no probe result: the pandoc card says so
    }
  }
  if (run !== s.activation || S !== s) return;
  draw(s);
}

// ---- changes ----

// A change that only moves the preview.
function changed(s) {
  saveDraft(s);
  schedulePlan(s);
}

// A change that redraws the page.
async function redraw(s) {
  saveDraft(s);
  await loadUbahns(s);
  if (S === s) draw(s);
}

// ---- the plan preview ----

function schedulePlan(s) {
  if (s.planTimer !== null) clearTimeout(s.planTimer);
  s.planTimer = setTimeout(() => {
    s.planTimer = null;
    requestPlan(s);
  }, PLAN_DELAY_MS);
}

function requestPlan(s) {
  const seq = ++s.planSeq;
  const spec = structuredClone(s.spec);
  const json = JSON.stringify(spec);
  const pending = (async () => {
    let plan;
    let error = null;
    try {
      plan = await api.exportPlan(spec);
    } catch (e) {
      error = e;
    }
    if (seq !== s.planSeq) return;
    s.planLast = { json, error };
    if (error !== null) {
      s.plan.className = "ex-plan err";
      s.plan.textContent = errorMessage(error);
    } else {
      s.plan.className = "ex-plan";
      s.plan.replaceChildren(...renderPlan(s.doc, plan, spec.max_bytes));
    }
  })();
  s.planPending = pending;
  return pending;
}

// The plan of the current export job, once its reply is in.
async function currentPlan(s) {
  if (s.planTimer !== null) {
    clearTimeout(s.planTimer);
    s.planTimer = null;
    requestPlan(s);
  }
  let pending;
  do {
    pending = s.planPending;
    await pending;
  } while (pending !== s.planPending);
  return s.planLast;
}

// ---- drawing ----

function draw(s) {
  const { doc } = s;
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const mode = modeNow();
  const spec = s.spec;
  const session = currentSession();
  s.drawn = true;

  const button = (className, key, { accent = false, danger = false, iconName = null } = {}) => {
    const b = el("button", "btn" + (accent ? " accent" : "") + (danger ? " danger" : "") + " " + className);
    b.type = "button";
    if (iconName) b.appendChild(icon(iconName, 15, doc));
    if (key !== null) b.appendChild(doc.createTextNode(t(key)));
    return b;
  };
  const field = (className, key, ...controls) => {
    const f = el("label", "field " + className);
    f.appendChild(el("span", "", t(key)));
    f.append(...controls);
    return f;
  };
  const group = (className, key, ...controls) => {
    const f = el("div", "field " + className);
    f.appendChild(el("span", "", t(key)));
    f.append(...controls);
    return f;
  };
  const check = (className, text, checked, set, { disabled = false, title = null } = {}) => {
    const l = el("label", "check");
    const c = el("input", className);
    c.type = "checkbox";
    c.checked = checked;
    c.disabled = disabled;
    if (title) l.title = title;
    c.addEventListener("change", () => set(c.checked, c));
    l.append(c, el("span", "", text));
    return l;
  };
  const select = (className, options, value, set) => {
    const sel = el("select", className);
    for (const [v, label] of options) {
      const o = el("option", "", label);
      o.value = String(v);
      sel.appendChild(o);
    }
    sel.value = String(value ?? "");
    sel.addEventListener("change", () => set(sel.value));
    return sel;
  };
  // A segmented control: one button per value, the current one marked.
  const seg = (className, options, value, set) => {
    const g = el("div", "seg " + className);
    g.setAttribute("role", "group");
    for (const [v, label] of options) {
      const b = el("button", v === value ? "on" : "", label);
      b.type = "button";
      b.dataset.value = String(v);
      b.setAttribute("aria-pressed", v === value ? "true" : "false");
      b.addEventListener("click", () => {
        for (const x of g.querySelectorAll("button")) {
          const on = x === b;
          x.className = on ? "on" : "";
          x.setAttribute("aria-pressed", on ? "true" : "false");
        }
        set(v);
      });
      g.appendChild(b);
    }
    return g;
  };
  const number = (className, value, min, set) => {
    const i = el("input", className);
    i.type = "number";
    i.min = String(min);
    i.step = "1";
    i.value = value;
    i.addEventListener("input", () => set(i.value));
    return i;
  };
  const card = (className, headKey) => {
    const c = el("section", "card " + className);
    if (headKey) c.appendChild(el("h2", "", t(headKey)));
    return c;
  };
  // Hides the items whose label lacks the filter text.
  const applyFilter = (items, text) => {
    const f = text.toLowerCase();
    for (const it of items) it.hidden = f !== "" && !it.dataset.label.toLowerCase().includes(f);
  };

  const page = el("div", "page export-page");
  const head = el("h1", "ex-head");
  head.append(icon("export", 22, doc), doc.createTextNode(t("export.title")));
  page.append(head, el("p", "dim", t("export.text")));

  // ---- profile ----
  const profCard = card("ex-profile");
  const profSel = select(
    "ex-prof",
    [["", t("export.profile.none")], ...s.profiles.map((p) => [p.anchor, t("export.profile.item", { name: String(p.name ?? ""), v: t("ws.version.short", { n: p.version }) })])],
    s.profile ?? "",
    (v) => chooseProfile(s, v === "" ? null : Number(v)),
  );
  const profName = el("input", "ex-prof-name");
  profName.type = "text";
  profName.placeholder = t("export.profile.namePh");
  profName.value = s.profName;
  profName.addEventListener("input", () => (s.profName = profName.value));
  const profSave = button("ex-prof-save", s.profile !== null ? "export.profile.saveVersion" : "export.profile.save", { accent: true });
  profSave.disabled = mode === "offline";
  profSave.addEventListener("click", () => withBusy(profSave, () => saveProfile(s, s.profile)));
  const profRow = el("div", "row ex-prof-row");
  profRow.append(field("ex-prof-field", "export.profile", profSel), field("ex-prof-name-field", "export.profile.name", profName), profSave);
  if (s.profile !== null) {
    const asNew = button("ex-prof-new", "export.profile.saveNew");
    asNew.addEventListener("click", () => withBusy(asNew, () => saveProfile(s, null)));
    const del = button("ex-prof-del", null, { danger: true, iconName: "trash" });
    del.addEventListener("click", () => withBusy(del, () => deleteProfile(s)));
    profRow.append(asNew, del);
  }
  profCard.append(profRow, el("p", "dim small", t("export.profile.text")));

  // ---- selection ----
  const selCard = card("ex-select", "export.select");
  const cols = el("div", "grid-2 ex-cols");
  const realmCol = el("div", "ex-col");
  realmCol.appendChild(el("h3", "", t("export.realms")));
  const subscribedOnly = mode === "client" || mode === "offline";
  realmCol.appendChild(
    check("ex-all", t(subscribedOnly ? "export.realms.allSubscribed" : "export.realms.all"), spec.all_realms, (on) => {
      spec.all_realms = on;
      redraw(s);
    }),
  );
  const realmList = el("div", "ex-realms");
  realmList.hidden = spec.all_realms;
  const rf = filterField(doc, "ex-filter-label", "ex-filter", t("export.filter"));
  rf.field.value = s.realmFilter;
  realmList.appendChild(rf.label);
  const realmItems = [];
  for (const r of s.realms) {
    const item = check("", realmLabel(r), spec.realms.includes(r.realm), (on) => {
      spec.realms = toggled(spec.realms, r.realm, on);
      redraw(s);
    });
    item.classList.add("ex-item");
    item.dataset.label = realmLabel(r);
    item.querySelector("input").dataset.realm = String(r.realm);
    realmItems.push(item);
    realmList.appendChild(item);
  }
  applyFilter(realmItems, s.realmFilter);
  rf.field.addEventListener("input", () => {
    s.realmFilter = rf.field.value;
    applyFilter(realmItems, s.realmFilter);
  });
  realmCol.appendChild(realmList);

  const uCol = el("div", "ex-col ex-ubahns");
  uCol.appendChild(el("h3", "", t("export.ubahns")));
  if (spec.all_realms) {
    uCol.appendChild(el("p", "dim small ex-u-hint", t("export.ubahns.allHint")));
  } else {
    const chosen = s.realms.filter((r) => spec.realms.includes(r.realm));
    if (chosen.length === 0) uCol.appendChild(el("p", "dim small ex-u-hint", t("export.ubahns.none")));
    for (const r of chosen) uCol.appendChild(ubahnGroup(r));
  }
  cols.append(realmCol, uCol);

  function ubahnGroup(r) {
    const g = el("div", "ex-ugroup");
    g.dataset.realm = String(r.realm);
    const key = String(r.realm);
    const rows = s.ucache.get(r.realm) ?? [];
    const all = allUbahns(spec, r.realm);
    const allBox = el("label", "check");
    const allInput = el("input", "ex-u-all");
    allInput.type = "checkbox";
    allInput.checked = all;
    const [before, after] = t("export.ubahns.allFor", { realm: "\u0000" }).split("\u0000");
    const text = el("span");
    text.append(doc.createTextNode(before ?? ""), el("b", "", realmLabel(r)), doc.createTextNode(after ?? ""));
    allBox.append(allInput, text);
    allInput.addEventListener("change", () => {
      const ubahns = { ...spec.ubahns };
      if (allInput.checked) delete ubahns[key];
      else ubahns[key] = rows.map((x) => x.u).sort((a, b) => a - b);
      spec.ubahns = ubahns;
      redraw(s);
    });
    g.appendChild(allBox);
    const uList = el("div", "ex-ulist");
    uList.hidden = all;
    const items = [];
    if (rows.length >= U_FILTER_FROM) {
      const uf = filterField(doc, "ex-ufilter-label", "ex-ufilter", t("export.filter"));
      uf.field.value = s.uFilters.get(r.realm) ?? "";
      uf.field.addEventListener("input", () => {
        s.uFilters.set(r.realm, uf.field.value);
        applyFilter(items, uf.field.value);
      });
      uList.appendChild(uf.label);
    }
    const chosenU = list(spec.ubahns[key]);
    for (const x of rows) {
      const item = check("ex-u", uLabel(x), chosenU.includes(x.u), (on) => {
        spec.ubahns = { ...spec.ubahns, [key]: toggled(spec.ubahns[key], x.u, on) };
        changed(s);
      });
      item.dataset.label = uLabel(x);
      item.querySelector("input").dataset.u = String(x.u);
      items.push(item);
      uList.appendChild(item);
    }
    applyFilter(items, s.uFilters.get(r.realm) ?? "");
    g.appendChild(uList);
    return g;
  }

  // The options row.
  const opts = el("div", "row ex-options");
  opts.appendChild(
    group(
      "ex-lanes-field",
      "export.lanes",
      seg("ex-lanes", [["NL", "NL"], ["NR", "NR"], ["both", t("export.lanes.both")]], spec.lanes, (v) => {
        spec.lanes = v;
        redraw(s);
      }),
    ),
  );
  if (spec.lanes === "both") {
    const orders = ["ubahn_nl_nr", "ubahn_nr_nl", "anchor_nl_nr", "anchor_nr_nl", "all_nl_nr", "all_nr_nl"];
    opts.appendChild(
      field("ex-order-field", "export.order", select("ex-order", orders.map((o) => [o, t("export.order." + o)]), spec.order, (v) => {
        spec.order = v;
        changed(s);
      })),
    );
  }
  opts.appendChild(
    group(
      "ex-versions-field",
      "export.versions",
      seg("ex-versions", [[false, t("export.versions.cur")], [true, t("export.versions.all")]], spec.all_versions, (v) => {
        spec.all_versions = v;
        redraw(s);
      }),
    ),
  );
  const bounds = el("div", "ex-bounds");
  bounds.append(
    el("span", "small", t("export.anchors.from")),
    number("ex-from", spec.anchor_from > 0 ? String(spec.anchor_from) : "", 1, (v) => {
      spec.anchor_from = anchorBound(v);
      changed(s);
    }),
    el("span", "small", t("export.anchors.to")),
    number("ex-to", spec.anchor_to > 0 ? String(spec.anchor_to) : "", 1, (v) => {
      spec.anchor_to = anchorBound(v);
      changed(s);
    }),
  );
  opts.appendChild(group("ex-anchors-field", "export.anchors", bounds));
  opts.appendChild(
    field(
      "ex-content-field",
      "export.content",
      select("ex-content", [["text", t("export.content.text")], ["index", t("export.content.index")]], spec.content, (v) => {
        spec.content = v;
        redraw(s);
      }),
    ),
  );
  const contentOpts = el("div", "row ex-content-options");
  if (spec.content === "index") {
    contentOpts.append(
      group(
        "ex-ifmt-field",
        "export.indexFormat",
        seg("ex-ifmt", [["md", "Markdown"], ["csv", "CSV"], ["json", "JSON"]], spec.index_format, (v) => {
          spec.index_format = v;
          redraw(s);
        }),
      ),
      check("ex-ititle", t("export.anchorNames"), spec.index_title, (on) => {
        spec.index_title = on;
        changed(s);
      }),
      check("ex-ichars", t("export.index.chars"), spec.index_chars, (on) => {
        spec.index_chars = on;
        changed(s);
      }),
      check(
        "ex-ihash",
        t("export.index.hash"),
        spec.index_hash,
        (on) => {
          spec.index_hash = on;
          changed(s);
        },
        { title: t("export.index.hash.title") },
      ),
    );
  } else {
    contentOpts.append(
      field(
        "ex-headings-field",
        "export.headings",
        select(
          "ex-headings",
          ["none", "anchor", "full"].map((h) => [h, t("export.headings." + h)]),
          spec.headings,
          (v) => {
            spec.headings = v;
            redraw(s);
          },
        ),
      ),
      check(
        "ex-names",
        t("export.anchorNames"),
        spec.anchor_names,
        (on) => {
          spec.anchor_names = on;
          changed(s);
        },
        { disabled: spec.headings === "none" },
      ),
    );
  }
  selCard.append(cols, opts, contentOpts, el("p", "dim small ex-help", t(spec.content === "index" ? "export.index.text" : "export.anchors.text")));

  // ---- files ----
  const filesCard = card("ex-files", "export.files");
  const splitRow = el("div", "row");
  splitRow.appendChild(
    field(
      "ex-split-field",
      "export.split",
      select(
        "ex-split",
        ["one", "realm", "ubahn", "anchor", "version"].map((v) => [v, t("export.split." + v)]),
        spec.split,
        (v) => {
          spec.split = v;
          spec.pattern = defaultPattern(v, spec.split_lane);
          redraw(s);
        },
      ),
    ),
  );
  if (spec.lanes === "both") {
    splitRow.appendChild(
      check("ex-split-lane", t("export.splitLane"), spec.split_lane, (on) => {
        spec.split_lane = on;
        if (on) spec.pattern = patternWithSide(spec.pattern);
        redraw(s);
      }),
    );
  }
  if (spec.content === "text") {
    splitRow.appendChild(
      field("ex-max-field narrow", "export.maxMb", number("ex-max", String(mbOf(spec.max_bytes)), 0, (v) => {
        spec.max_bytes = maxBytesOf(v);
        changed(s);
      })),
    );
  }
  const pattern = el("input", "ex-pattern mono");
  pattern.type = "text";
  pattern.spellcheck = false;
  pattern.setAttribute("autocomplete", "off");
  pattern.value = spec.pattern;
  pattern.addEventListener("input", () => {
    spec.pattern = pattern.value;
    changed(s);
  });
  const chips = el("div", "ex-chips");
  for (const name of PLACEHOLDERS) {
    const text = placeholder(name);
    const chip = el("button", "ex-ph", text);
    chip.type = "button";
    chip.title = t("export.ph." + name);
    chip.dataset.ph = name;
    // Keeps the field's selection: the chip does not take the focus.
    chip.addEventListener("mousedown", (e) => e.preventDefault());
    chip.addEventListener("click", () => {
      const v = pattern.value;
      const from = typeof pattern.selectionStart === "number" ? pattern.selectionStart : v.length;
      const to = typeof pattern.selectionEnd === "number" ? pattern.selectionEnd : from;
      pattern.value = v.slice(0, from) + text + v.slice(to);
      pattern.focus();
      pattern.setSelectionRange(from + text.length, from + text.length);
      spec.pattern = pattern.value;
      changed(s);
    });
    chips.appendChild(chip);
  }
  filesCard.append(splitRow, field("ex-pattern-field", "export.pattern", pattern), chips);
  if (mode !== "server") {
    const dir = el("input", "ex-dir mono");
    dir.type = "text";
    dir.spellcheck = false;
    dir.value = settings.exportDir ?? "";
    dir.placeholder = defaultExportDir(session);
    dir.addEventListener("change", () => updateSettings({ exportDir: dir.value.trim() }));
    const pick = button("ex-dir-pick", "start.browse");
    pick.addEventListener("click", () =>
      withBusy(pick, async () => {
        let chosen;
        try {
          chosen = await openDialog({ directory: true, multiple: false });
        } catch (e) {
          failed(e, DELETE_FAILED_MS);
          return;
        }
        if (typeof chosen !== "string" || chosen === "") return;
        dir.value = chosen;
        updateSettings({ exportDir: chosen });
      }),
    );
    const line = el("div", "field-line");
    line.append(dir, pick);
    filesCard.appendChild(group("ex-dir-field", "export.dir", line));
  }
  filesCard.appendChild(
    check("ex-over", t("export.overwrite"), spec.overwrite, (on) => {
      spec.overwrite = on;
      changed(s);
    }),
  );
  const preview = el("div", "ex-preview");
  preview.append(el("div", "ex-preview-head small dim", t("export.preview")), s.plan);
  filesCard.appendChild(preview);

  // ---- pandoc ----
  const probe = pandocProbeResult();
  const pandocCard = card("ex-pandoc-card");
  const converting = spec.pandoc !== null && isPlainObject(spec.pandoc) && spec.content === "text";
  const pandocHead = el("h2", "ex-pandoc-head");
  pandocHead.appendChild(
    check(
      "ex-pandoc",
      t("export.pandoc"),
      converting,
      (on) => {
        spec.pandoc = on ? pandocDefaults(pandocProbeResult()) : null;
        redraw(s);
      },
      { disabled: spec.content === "index" },
    ),
  );
  pandocCard.appendChild(pandocHead);
  if (spec.content === "index") {
    pandocCard.appendChild(el("p", "dim small", t("export.pandoc.index")));
  } else if (!converting) {
    pandocCard.appendChild(el("p", "dim small", t("export.pandoc.off")));
  } else {
    const p = spec.pandoc;
    if (probe) {
      pandocCard.appendChild(el("p", "small mono ex-probe", `${probe.version ?? ""} · ${probe.path ?? ""}`));
    } else {
      const missing = el("p", "small warn ex-pandoc-missing");
      missing.appendChild(doc.createTextNode(t("export.pandoc.missing") + " "));
      const go = el("button", "btn small ex-go-settings", t("export.pandoc.settings"));
      go.type = "button";
      go.addEventListener("click", () => showView("settings"));
      missing.appendChild(go);
      pandocCard.appendChild(missing);
    }
    const formats = offeredFormats(probe);
    if (!formats.includes(p.format)) formats.push(String(p.format));
    const row = el("div", "row ex-pandoc-row");
    row.appendChild(
      field("ex-format-field", "export.format", select("ex-format", formats.map((f) => [f, f]), p.format, (v) => {
        p.format = v;
        redraw(s);
      })),
    );
    const reference = REFERENCE_FORMATS.has(p.format);
    row.appendChild(
      field(
        "ex-template-field",
        reference ? "export.template.ref" : "export.template.tpl",
        select(
          "ex-template",
          [["", t("export.template.none")], ...s.templates.map((x) => [x.anchor, `${x.name ?? ""} (${x.file ?? ""})`])],
          p.template ?? "",
          (v) => {
            p.template = v === "" ? null : Number(v);
            changed(s);
          },
        ),
      ),
    );
    if (p.format === "pdf") {
      const found = new Set(list(probe?.engines).map((e) => String(e?.name ?? "")));
      row.appendChild(
        field(
          "ex-engine-field",
          "export.pdfEngine",
          select(
            "ex-engine",
            [["", t("export.pdfEngine.auto")], ...PDF_ENGINES.map((e) => [e, found.has(e) ? e + " ✓" : e])],
            p.pdf_engine ?? "",
            (v) => {
              p.pdf_engine = v === "" ? null : v;
              changed(s);
            },
          ),
        ),
      );
    }
    const checks = el("div", "row ex-pandoc-checks");
    for (const [cls, key, prop] of [
      ["ex-toc", "export.toc", "toc"],
      ["ex-num", "export.numbered", "number_sections"],
      ["ex-standalone", "export.standalone", "standalone"],
      ["ex-keep", "export.keepMd", "keep_md"],
    ]) {
      checks.appendChild(
        check(cls, t(key), p[prop] === true, (on) => {
          p[prop] = on;
          changed(s);
        }),
      );
    }
    pandocCard.append(row, checks, el("p", "dim small", t(reference ? "export.template.refText" : "export.template.tplText") + " " + t("export.math")));
  }

  // ---- templates ----
  const tplCard = el("details", "card ex-templates");
  tplCard.open = s.tplOpen;
  tplCard.addEventListener("toggle", () => (s.tplOpen = tplCard.open));
  tplCard.appendChild(el("summary", "", `${t("export.templates")} (${formatInt(s.templates.length)})`));
  const table = el("table", "ex-table");
  const body = el("tbody");
  for (const x of s.templates) {
    const tr = el("tr", "ex-tpl-row");
    tr.dataset.anchor = String(x.anchor);
    const actions = el("td", "ex-tpl-actions");
    const replace = button("small ex-tpl-replace", "export.template.replace");
    replace.addEventListener("click", () => withBusy(replace, () => saveTemplate(s, x)));
    const del = button("small ex-tpl-del", null, { danger: true, iconName: "trash" });
    del.addEventListener("click", () => withBusy(del, () => deleteTemplate(s, x)));
    actions.append(replace, del);
    tr.append(
      el("td", "ex-tpl-name-cell", String(x.name ?? "")),
      el("td", "ex-tpl-file mono small", String(x.file ?? "")),
      el("td", "ex-tpl-size small dim", `${formatBytes(Number(x.size) || 0)} · ${t("ws.version.short", { n: x.version })}`),
      actions,
    );
    body.appendChild(tr);
  }
  table.appendChild(body);
  const tplName = el("input", "ex-tpl-name");
  tplName.type = "text";
  tplName.placeholder = t("export.template.namePh");
  tplName.value = s.tplName;
  tplName.addEventListener("input", () => (s.tplName = tplName.value));
  const tplAdd = button("ex-tpl-add", "export.template.add");
  tplAdd.addEventListener("click", () => withBusy(tplAdd, () => saveTemplate(s, null)));
  const addRow = el("div", "row ex-tpl-add-row");
  addRow.append(tplName, tplAdd);
  const tplDir = mode === "server" ? t("export.template.serverDir") : settings.templateDir || defaultTemplateFolder(session);
  tplCard.append(table, addRow, el("p", "dim small ex-tpl-note", t("export.template.text", { dir: tplDir })));

  // ---- snapshot export ----
  const snapCard = card("ex-snap", "export.snap");
  const snap = () => ({ content: "text", format: "md", title: true, chars: false, hash: false, ...(isPlainObject(settings.snapExport) ? settings.snapExport : {}) });
  const setSnap = (patch) => updateSettings({ snapExport: { ...snap(), ...patch } });
  const snapRow = el("div", "row");
  snapRow.append(
    seg("sx-fmt", [["md", "Markdown"], ["csv", "CSV"], ["json", "JSON"]], snap().format, (format) => setSnap({ format })),
    check("sx-title", t("export.anchorNames"), snap().title === true, (title) => setSnap({ title })),
    check("sx-chars", t("export.index.chars"), snap().chars === true, (chars) => setSnap({ chars })),
    check("sx-hash", t("export.index.hash"), snap().hash === true, (hash) => setSnap({ hash }), { title: t("export.index.hash.title") }),
  );
  snapCard.append(el("p", "dim small", t("export.snap.text")), snapRow);

  // ---- package ----
  const pkgCard = card("ex-pkg", "export.pkg");
  if (!s.realms.some((r) => r.realm === s.pkgRealm)) {
    s.pkgRealm = s.realms.length > 0 ? s.realms[0].realm : 0;
    s.pkgU = 0;
  }
  const pkRealm = select("pk-realm", s.realms.map((r) => [r.realm, realmLabel(r)]), s.pkgRealm || "", (v) => {
    s.pkgRealm = Number(v);
    s.pkgU = 0;
    fillPkgU(s, pkU);
  });
  const pkU = el("select", "pk-u");
  pkU.addEventListener("change", () => (s.pkgU = Number(pkU.value)));
  const pkGo = button("pk-go", "export.pkg.go");
  pkGo.disabled = s.realms.length === 0;
  pkGo.addEventListener("click", () => withBusy(pkGo, () => exportPackage(s, pkU)));
  const pkRow = el("div", "row");
  pkRow.append(pkRealm, pkU, pkGo);
  pkgCard.append(el("p", "dim small", t("export.pkg.text")), pkRow, s.pkgResult);
  fillPkgU(s, pkU);

  // ---- run ----
  const runCard = card("ex-run-card", "export.run");
  const runRow = el("div", "row");
  if (mode !== "server") {
    runRow.appendChild(
      check("ex-here", t(subscribedOnly ? "export.here.client" : "export.here.single"), settings.exportHere === true, (on) =>
        updateSettings({ exportHere: on }),
      ),
    );
  }
  if (mode === "client" || mode === "server") {
    runRow.appendChild(
      check("ex-server", t("export.onServer"), settings.exportServer === true || mode === "server", (on) => updateSettings({ exportServer: on }), {
        disabled: mode === "server",
      }),
    );
  }
  const go = button("ex-go", "export.go", { accent: true, iconName: "export" });
  go.disabled = s.running;
  if (s.running) go.classList.add("busy");
  go.addEventListener("click", () => runExport(s));
  const print = button("ex-print", "export.print", { iconName: "print" });
  print.disabled = mode === "server";
  print.addEventListener("click", () => withBusy(print, () => printSelection(s)));
  const buttons = el("div", "row ex-run-buttons");
  buttons.append(go, print);
  runCard.append(runRow, buttons, s.result);

  page.append(profCard, selCard, filesCard, pandocCard, tplCard, snapCard, pkgCard, runCard);
  s.box.replaceChildren(page);
  schedulePlan(s);
}

async function fillPkgU(s, sel) {
  const realm = s.pkgRealm;
  const rows = realm ? await ubahnsOf(s, realm) : [];
  if (realm !== s.pkgRealm) return;
  const { doc } = s;
  const options = [textElement(doc, "option", "", t("export.pkg.whole"))];
  options[0].value = "0";
  for (const x of rows) {
    const named = typeof x.short === "string" && x.short.trim() !== "";
    const o = textElement(doc, "option", "", named ? `U${x.u} – ${x.short}` : `U${x.u}`);
    o.value = String(x.u);
    options.push(o);
  }
  sel.replaceChildren(...options);
  sel.value = rows.some((x) => x.u === s.pkgU) ? String(s.pkgU) : "0";
  s.pkgU = Number(sel.value);
}

// ---- profiles ----

async function chooseProfile(s, anchor) {
  if (anchor === null) {
    s.profile = null;
    draw(s);
    return;
  }
  const p = s.profiles.find((x) => x.anchor === anchor);
  if (!p) {
    s.profile = null;
    draw(s);
    return;
  }
  s.profile = anchor;
  s.profName = String(p.name ?? "");
  s.spec = specOver(p.spec);
  await redraw(s);
}

async function saveProfile(s, anchor) {
  const name = s.profName.trim();
  if (name === "") {
    toast(t("export.profile.nameMissing"), "error");
    return;
  }
  let saved;
  try {
    saved = await api.exportProfileSave(anchor, name, structuredClone(s.spec));
  } catch (e) {
    failed(e, SAVE_FAILED_MS);
    return;
  }
  s.profile = Number(saved);
  toast(t("export.profile.saved", { name }), "ok", SAVED_MS);
  await loadItems(s);
  const p = s.profiles.find((x) => x.anchor === s.profile);
  if (p) s.profName = String(p.name ?? "");
  if (S === s) draw(s);
}

async function deleteProfile(s) {
  if (s.profile === null) return;
  try {
    await api.exportDelete(1, s.profile);
  } catch (e) {
    failed(e, DELETE_FAILED_MS);
    return;
  }
  s.profile = null;
  s.profName = "";
  await loadItems(s);
  if (S === s) draw(s);
}

// ---- templates ----

const TEMPLATE_EXTENSIONS = ["docx", "odt", "pptx", "tex", "latex", "html", "typ", "typst", "epub", "css", "*"];

// The file's name without its last extension.
export function templateNameOf(path) {
  const base = String(path ?? "").split(/[/\\]/).pop() ?? "";
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(0, dot) : base;
}

async function saveTemplate(s, existing) {
  let path;
  try {
    path = await openDialog({ multiple: false, filters: [{ name: t("export.templates"), extensions: TEMPLATE_EXTENSIONS }] });
  } catch (e) {
    failed(e, SAVE_FAILED_MS);
    return;
  }
  if (typeof path !== "string" || path === "") return;
  let name = existing ? String(existing.name ?? "").trim() : s.tplName.trim();
  if (name === "") name = templateNameOf(path);
  try {
    await api.exportTemplateSave(existing ? existing.anchor : null, name, path);
  } catch (e) {
    failed(e, SAVE_FAILED_MS);
    return;
  }
  toast(t("export.template.saved", { name }), "ok", SAVED_MS);
  if (!existing) s.tplName = "";
  await loadItems(s);
  if (S === s) draw(s);
}

async function deleteTemplate(s, x) {
  try {
    await api.exportDelete(2, x.anchor);
  } catch (e) {
    failed(e, DELETE_FAILED_MS);
    return;
  }
  await loadItems(s);
  if (S === s) draw(s);
}

// ---- running ----

function resultLine(s, text, className) {
  s.result.appendChild(textElement(s.doc, "div", className, text));
}

async function runExport(s) {
  if (s.running) return;
  const mode = modeNow();
  const places = runPlaces(mode, settings.exportHere, settings.exportServer);
  if (!places.here && !places.server) {
    toast(t("export.noPlace"), "error");
    return;
  }
  const session = currentSession();
  s.running = true;
  const setGo = () => {
    if (S !== s) return;
    const go = s.box.querySelector(".ex-go");
    if (!go) return;
    go.disabled = s.running;
    if (s.running) go.classList.add("busy");
    else go.classList.remove("busy");
  };
  setGo();
  s.result.className = "ex-result";
  s.result.replaceChildren(textElement(s.doc, "div", "dim ex-running", t("export.running")));
  const spec = structuredClone(s.spec);
  try {
    // Settings the export refuses are shown by the preview already; they
    // are not sent to run.
    const plan = await currentPlan(s);
    if (plan && plan.error !== null && plan.json === JSON.stringify(spec) && toErrorObject(plan.error).code === "INVALID") {
      s.result.replaceChildren();
      resultLine(s, errorMessage(plan.error), "err");
      return;
    }
    let serverHead = null;
    if (places.server) {
      let report;
      try {
        report = await api.exportServer(spec);
      } catch (e) {
        s.result.replaceChildren();
        resultLine(s, errorMessage(e), "err");
        return;
      }
      const name = displayName(session);
      const title = name ? t("export.result.server.named", { name }) : t("export.result.server");
      s.result.replaceChildren(renderReport(s.doc, title, report));
      serverHead = report?.journal_head ?? null;
    }
    if (places.here) {
      const dir = (settings.exportDir ?? "").trim() || defaultExportDir(session);
      const templateDir = (settings.templateDir ?? "").trim() || defaultTemplateFolder(session);
      let report;
      try {
        report = await api.exportLocal(spec, dir, settings.pandocPath ?? "", templateDir);
      } catch (e) {
        if (!places.server) s.result.replaceChildren();
        resultLine(s, errorMessage(e), "err");
        return;
      }
      if (!places.server) s.result.replaceChildren();
      const subscribed = mode === "client" || mode === "offline";
      s.result.appendChild(renderReport(s.doc, t(subscribed ? "export.result.client" : "export.result.here"), report));
      if (places.server) {
        const here = report?.journal_head ?? null;
        if (serverHead === here) resultLine(s, t("export.sameState", { head: here }), "ok");
        else resultLine(s, t("export.diffState", { server: serverHead, here }), "err");
      }
    }
  } finally {
    s.running = false;
    setGo();
    if (!shown(s)) toast(t("export.finishedElsewhere"), "info", ELSEWHERE_MS);
  }
}

// ---- printing ----

async function printSelection(s) {
  let text;
  try {
    text = await api.exportPrintText(structuredClone(s.spec));
  } catch (e) {
    failed(e, DELETE_FAILED_MS);
    return;
  }
  const doc = s.doc;
  let root = doc.getElementById("print-root");
  if (!root) {
    root = doc.createElement("div");
    root.id = "print-root";
    doc.body.appendChild(root);
  }
  root.className = "preview";
  await renderMarkdown(root, String(text ?? ""), false);
  doc.body.classList.add("printing");
  try {
    await api.printWindow();
  } catch (e) {
    failed(e, DELETE_FAILED_MS);
  }
  setTimeout(() => {
    doc.body.classList.remove("printing");
    root.replaceChildren();
  }, PRINT_KEEP_MS);
}

// ---- package ----

async function exportPackage(s, uSel) {
  const realm = s.pkgRealm;
  if (!realm) {
    toast(t("export.pkg.none"), "error");
    return;
  }
  const u = Number(uSel.value) || 0;
  const rows = s.ucache.get(realm) ?? [];
  const name = u ? String(rows.find((x) => x.u === u)?.short ?? "") : String(s.realms.find((r) => r.realm === realm)?.name ?? "");
  const file = packageFileName(realm, u, name);
  const folder = (settings.exportDir ?? "").trim() || defaultExportDir(currentSession());
  let path;
  try {
    path = await saveDialog({ defaultPath: folder === "" ? file : folder.replace(/\/+$/, "") + "/" + file, filters: [{ name: "Orvalin", extensions: ["ovlp"] }] });
  } catch (e) {
    failed(e, SAVE_FAILED_MS);
    return;
  }
  if (typeof path !== "string" || path === "") return;
  let done;
  try {
    done = await api.packageExport(realm, u, path);
  } catch (e) {
    s.pkgResult.className = "pk-result small err";
    s.pkgResult.textContent = errorMessage(e);
    failed(e, SAVE_FAILED_MS);
    return;
  }
  const text = t("export.pkg.done", { path: String(done?.path ?? path), bytes: formatBytes(Number(done?.bytes) || 0) });
  s.pkgResult.className = "pk-result small ok";
  s.pkgResult.textContent = text;
  toast(text, "ok", PKG_DONE_MS);
}

export const exportView = Object.freeze({
  id: "export",
  label: "nav.export",
  icon: "export",
  modes: ["single", "client", "offline", "server", "mirror"],
  mount,
  activate,
});
